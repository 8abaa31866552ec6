#include "update/update_delta.h"

#include <algorithm>
#include <optional>
#include <cctype>
#include <span>
#include <string_view>

#include "base/logger.h"
#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/mapped_file.h"
#include "update/resumable_download.h"
#include "update/staging_layout.h"
#include "update/update_download.h"
#include "update/update_http.h"
#include "update/update_verifier.h"
#include "utils/bspatch.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"
#include "utils/zstd_delta.h"

namespace lxu {
namespace {

constexpr std::string_view kZstd = "zstd";
constexpr std::string_view kBsdiff = "bsdiff";

bool IsHex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The live file's size, or -1 when it cannot be examined.
std::int64_t SizeOf(const std::string& path) {
  Result<platform::FileStatus> status = platform::Stat(path);
  if (!status.ok() || status.value.type != platform::FileType::kRegular) return -1;
  return static_cast<std::int64_t>(status.value.size);
}

// Where a delta is staged: named by its digests and format only, so the manifest's text cannot
// lead it anywhere else.
std::string DeltaPath(const std::string& staging, const UpdateFile& file,
                      const UpdateDelta& delta) {
  return staging + "/deltas/" + file.MD5 + "-" + delta.FromMd5 + "." + delta.Format;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Fetches the delta into `path` (continuing a part an earlier cycle left) and proves it by its
// size and digests.
Error FetchDelta(http_wrapper& client, const UpdateDelta& delta, const std::string& path) {
  return DownloadResumable(client, delta.Url, path,
                           ExpectedContent{delta.Size, Lower(delta.Md5), Lower(delta.Sha256)});
}

// Maps the live file and checks it is still the delta's base; then writes the new file into
// `staged` with the live file's permission bits, its digests into `made` as it is written.
Error ApplyOne(const UpdateFile& file, const UpdateDelta& delta, const std::string& live,
               const std::string& deltaPath, const std::string& staged,
               const DeltaOptions& options, hash_wrapper::FileDigests& made) {
  Result<platform::MappedFile> base = platform::MappedFile::Open(live, options.max_base_size);
  if (!base.ok()) return base.err;
  const std::span<const std::uint8_t> old = base.value.bytes();
  // A signed release vouches by SHA-256; an unsigned one by MD5 alone.
  const bool signedRelease = !file.Sha256.empty();
  hash_wrapper::DigestStream baseDigests(signedRelease);
  baseDigests.Update(old.data(), old.size());
  const hash_wrapper::FileDigests baseGot = baseDigests.Finish();
  if (static_cast<std::int64_t>(old.size()) != delta.FromSize ||
      !SameDigest(baseGot.md5, delta.FromMd5) ||
      (signedRelease && !SameDigest(baseGot.sha256, delta.FromSha256))) {
    return Errorf("the live file %s changed since planning", live);
  }
  Result<platform::MappedFile> patch =
      platform::MappedFile::Open(deltaPath, static_cast<std::uint64_t>(delta.Size));
  if (!patch.ok()) return patch.err;

  Result<platform::FileStatus> liveStatus = platform::Stat(live);
  const std::intptr_t mode = liveStatus.ok() ? (liveStatus.value.mode & 0777) : 0666;
  // A read-only staged file from an earlier run cannot be opened for writing; it is replaced.
  platform::RemoveFile(staged).IgnoreError();
  Result<platform::UniqueFd> out = platform::OpenForWriting(staged, mode);
  if (!out.ok()) return out.err;
  const int fd = out.value.get();
  // The new file's digests are taken as it is written: its check then reads nothing.
  hash_wrapper::DigestStream digests(signedRelease);
  const ByteSink sink = [fd, &digests](std::span<const std::uint8_t> piece) {
    digests.Update(piece.data(), piece.size());
    return platform::WriteAll(fd, piece.data(), static_cast<std::intptr_t>(piece.size()));
  };
  const std::uint64_t maxNew = static_cast<std::uint64_t>(file.Size);
  Error applied = delta.Format == kZstd
                      ? zstd_delta::Apply(old, patch.value.bytes(), maxNew, sink)
                      : bspatch::Apply(old, patch.value.bytes(), maxNew, sink);
  if (!applied.ok()) return applied;
  platform::StartWriteBack(fd);
  made = digests.Finish();
  return {};
}

}  // namespace

const UpdateDelta* ChooseDelta(const UpdateFile& file, const std::string& liveMd5,
                               std::int64_t liveSize, const DeltaOptions& options,
                               const FailedDeltas& failed) {
  // The made file is bounded by the entry's size; without one there is no bound to hold it to.
  if (liveMd5.empty() || liveSize < 0 || file.Size < 0 || !IsHex(file.MD5, 32)) return nullptr;
  const UpdateDelta* best = nullptr;
  for (const UpdateDelta& delta : file.Deltas) {
    if (delta.Format != kZstd && delta.Format != kBsdiff) continue;
    if (delta.FromSize != liveSize || static_cast<std::uint64_t>(liveSize) > options.max_base_size)
      continue;
    if (!IsHex(delta.FromMd5, 32) || !SameDigest(delta.FromMd5, liveMd5)) continue;
    if (!IsHex(delta.Md5, 32) || (!delta.Sha256.empty() && !IsHex(delta.Sha256, 64)) ||
        (!delta.FromSha256.empty() && !IsHex(delta.FromSha256, 64)))
      continue;
    // A signed release vouches for its files by SHA-256: so must its deltas.
    if (!file.Sha256.empty() && (delta.Sha256.empty() || delta.FromSha256.empty())) continue;
    if (delta.Size < 0 || (file.ZipSize > 0 && delta.Size >= file.ZipSize)) continue;
    if (failed.contains(delta.Url)) continue;
    if (best == nullptr || delta.Size < best->Size) best = &delta;
  }
  return best;
}

std::vector<UpdateFile> ApplyDeltas(const std::vector<UpdateFile>& fetch,
                                    const std::vector<std::string>& liveMd5,
                                    const std::string& version, const std::string& staging,
                                    const std::string& installRoot, UpdateRecord& plan,
                                    const ProxyConfig& proxy, const HttpLimits& limits,
                                    FailedDeltas& failed, const DeltaOptions& options) {
  std::vector<UpdateFile> packages;
  std::optional<http_wrapper> client;
  for (size_t i = 0; i < fetch.size(); ++i) {
    const UpdateFile& file = fetch[i];
    const std::string live = staging_layout::PlanningLiveFile(installRoot, file, version);
    const UpdateDelta* delta =
        file.Deltas.empty() || i >= liveMd5.size()
            ? nullptr
            : ChooseDelta(file, liveMd5[i], SizeOf(live), options, failed);
    const staging_layout::ExtractionPlaces places =
        staging_layout::ExtractionTarget(installRoot, file, version);
    if (delta == nullptr || !LiesInside(installRoot, places.target, false) ||
        !LiesInside(installRoot, live, false)) {
      packages.push_back(file);
      continue;
    }
    const std::string deltaPath = DeltaPath(staging, file, *delta);
    Error err;
    if (!client) {
      Result<http_wrapper> made = NewHttpClient(HttpProxyOf(proxy), limits);
      if (made.ok()) client.emplace(std::move(made.value));
      else err = made.err;
    }
    if (err.ok()) err = FetchDelta(*client, *delta, deltaPath);
    hash_wrapper::FileDigests made;
    if (err.ok()) err = ApplyOne(file, *delta, live, deltaPath, places.staged, options, made);
    if (err.ok() && !verifyDigests(places.staged, made, file.MD5, file.Sha256)) {
      err = Error("the file it made does not verify");
    }
    file_wrapper::DeleteFileIfExist(deltaPath);
    if (err.ok()) {
      Log().Infof("file [%s] made by a %s delta of %d bytes", places.target, delta->Format,
                  delta->Size);
      plan.FileCommandQueue.push_back(ReplaceRecord{places.staged, places.target,
                                                    ReplaceOperate::OperateMove, file.MD5, 0,
                                                    file.Sha256});
      continue;
    }
    Log().Warnf("delta for [%s] failed, fetching its package instead: %v", places.target, err);
    file_wrapper::DeleteFileIfExist(places.staged);
    failed.insert(delta->Url);
    packages.push_back(file);
  }
  return packages;
}

}  // namespace lxu
