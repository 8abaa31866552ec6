#include "update/update_download.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/logger.h"
#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/private_dir.h"
#include "platform/system_paths.h"
#include "update/resumable_download.h"
#include "update/staging_folder.h"
#include "update/staging_layout.h"
#include "update/update_http.h"
#include "update/update_verifier.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"
#include "utils/md5_lanes.h"
#include "utils/parallel.h"
#include "utils/path.h"

namespace lxu {
namespace {

constexpr int kDownloadPasses = 3;
constexpr size_t kPlanningThreads = 2;
constexpr bool kWindows = platform::kPathSeparator == '\\';

// What lies below the base (cleaned) names nothing that Windows reads as leaving it or as another
// file in it: drives, devices, streams, trailing dots. Cleaning alone is enough elsewhere.
bool SafeBelow(std::string_view below) {
  if constexpr (kWindows) return !WindowsUnsafeRelative(below);
  return true;
}

enum class Action { kNone, kFetch, kCopy };

// What planning decides for one entry; reads up to two installed files (the live one's digest
// comes from `ahead` when given).
// `liveMd5` receives the live file's MD5 ("" when it is missing).
Action Decide(const UpdateFile& file, const std::string& version, const std::string& installRoot,
              LiveDigests* ahead, size_t index, std::string& liveMd5) {
  const std::string live = staging_layout::PlanningLiveFile(installRoot, file, version);
  if (!file_wrapper::Exists(live)) return Action::kFetch;
  liveMd5 = ahead != nullptr ? ahead->Get(index) : hash_wrapper::GetFileMD5(live);
  if (liveMd5 != file.MD5) return Action::kFetch;
  if (file.Path.empty()) return Action::kNone;
  const std::string versioned = staging_layout::PlanningVersionFile(installRoot, file);
  if (!LiesInside(installRoot, versioned, false) || !file_wrapper::Exists(versioned) ||
      hash_wrapper::GetFileMD5(versioned) != file.MD5) {
    return Action::kNone;
  }
  return Action::kCopy;
}

// Decides every entry, on a small pool; the answers keep manifest order.
std::vector<Action> DecideAll(const std::vector<UpdateFile>& files, const std::string& version,
                              const std::string& installRoot, LiveDigests* ahead,
                              std::vector<std::string>& liveMd5) {
  std::vector<Action> actions(files.size(), Action::kNone);
  liveMd5.assign(files.size(), std::string());
  // With the live files' digests taken ahead, the answers only wait for them: no helper.
  ParallelFor(files.size(), ahead == nullptr ? kPlanningThreads : 1, [&](size_t i) {
    actions[i] = Decide(files[i], version, installRoot, ahead, i, liveMd5[i]);
  });
  return actions;
}

// The fallback is taken every cycle, and every cycle would say so; once per process is enough for
// each folder it lands in. `passed` names the folders passed by, `refused` says why.
void WarnOnceAboutStaging(const std::string& passed, const std::string& refused,
                          const std::string& chosen) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    if (!warned.insert(passed + '\n' + chosen).second) return;
  }
  Log().Warnf("%s, staging in %s instead", refused, chosen);
}

}  // namespace

struct LiveDigests::Shared {
  std::vector<std::string> paths;
  std::vector<std::string> md5;
  std::vector<char> done;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable changed;
};

LiveDigests::LiveDigests(const std::vector<UpdateFile>& files, const std::string& version,
                         const std::string& installRoot)
    : shared_(std::make_unique<Shared>()) {
  Shared& shared = *shared_;
  for (const UpdateFile& file : files) {
    shared.paths.push_back(staging_layout::PlanningLiveFile(installRoot, file, version));
  }
  shared.md5.resize(files.size());
  shared.done.assign(files.size(), 0);
  for (size_t i = 0; i < kPlanningThreads && i < files.size(); ++i) {
    try {
      threads_.emplace_back([&shared] {
        auto publish = [&shared](size_t index, std::string md5) {
          std::lock_guard lock(shared.mu);
          shared.md5[index] = std::move(md5);
          shared.done[index] = 1;
          shared.changed.notify_all();
        };
        if constexpr (hash_wrapper::kMd5LanesPay) {
          // Side by side: many files per thread, so the hash keeps up with the copy beside it.
          hash_wrapper::HashFilesMD5(
              [&shared]() -> std::optional<hash_wrapper::FileToHash> {
                const size_t index = shared.next++;
                if (index >= shared.paths.size()) return std::nullopt;
                return hash_wrapper::FileToHash{index, shared.paths[index]};
              },
              publish, &shared.stop);
        } else {
          for (size_t index = shared.next++; index < shared.paths.size(); index = shared.next++) {
            publish(index, shared.stop.load() ? std::string()
                                              : hash_wrapper::GetFileMD5(shared.paths[index]));
          }
        }
      });
    } catch (const std::exception&) {
      break;  // Get hashes what no thread takes
    }
  }
}

LiveDigests::~LiveDigests() {
  shared_->stop.store(true);
  for (std::thread& thread : threads_) thread.join();
}

std::string LiveDigests::Get(size_t index) {
  Shared& shared = *shared_;
  if (threads_.empty()) return hash_wrapper::GetFileMD5(shared.paths[index]);
  std::unique_lock lock(shared.mu);
  shared.changed.wait(lock, [&] { return shared.done[index] != 0; });
  return shared.md5[index];
}

bool LiesInside(const std::string& base, const std::string& path, bool allowEqual) {
  const std::string b = directory_wrapper::Clean(base);
  const std::string p = directory_wrapper::Clean(path);
  if (SamePathText(p, b)) return allowEqual;
  if (p.empty()) return false;
  if (b == ".") {
    // Relative paths below the working folder: cleaning dropped their leading "./".
    return p != ".." && !p.starts_with(std::string("..") + platform::kPathSeparator) &&
           p.front() != platform::kPathSeparator && SafeBelow(p);
  }
  const std::string prefix =
      b.back() == platform::kPathSeparator ? b : b + platform::kPathSeparator;
  return p.size() > prefix.size() &&
         SamePathText(std::string_view(p).substr(0, prefix.size()), prefix) &&
         SafeBelow(std::string_view(p).substr(prefix.size()));
}

std::vector<UpdateFile> determineUpdateActions(const std::string& version,
                                               const std::vector<UpdateFile>& files,
                                               const std::string& installRoot, UpdateRecord& plan,
                                               LiveDigests* live,
                                               std::vector<std::string>* fetchedLiveMd5) {
  std::optional<LiveDigests> own;
  // Side by side the live files hash fastest, with or without a copy beside them.
  if (live == nullptr && hash_wrapper::kMd5LanesPay) {
    live = &own.emplace(files, version, installRoot);
  }
  std::vector<std::string> liveMd5;
  const std::vector<Action> actions = DecideAll(files, version, installRoot, live, liveMd5);
  std::vector<UpdateFile> fetch;
  std::vector<const UpdateFile*> copy;
  if (fetchedLiveMd5 != nullptr) fetchedLiveMd5->clear();
  for (size_t i = 0; i < files.size(); ++i) {
    if (actions[i] == Action::kFetch) {
      fetch.push_back(files[i]);
      if (fetchedLiveMd5 != nullptr) fetchedLiveMd5->push_back(std::move(liveMd5[i]));
    }
    if (actions[i] == Action::kCopy) copy.push_back(&files[i]);
  }
  for (const UpdateFile* file : copy) {
    staging_layout::CopyPlaces places =
        staging_layout::CopyRecordPlaces(installRoot, *file, version);
    ReplaceRecord record;
    record.OriginPath = std::move(places.origin);
    // The live place, where the copy lands.
    record.DestinationPath = std::move(places.destination);
    record.Operate = ReplaceOperate::OperateCopy;
    record.FileHash = file->MD5;
    record.TryCount = 0;
    record.FileSha256 = file->Sha256;
    // A copy is a write: it never lands outside the installation.
    if (!LiesInside(installRoot, record.DestinationPath, false)) continue;
    plan.FileCommandQueue.push_back(std::move(record));
  }
  return fetch;
}

Result<std::string> getDownloadTempPath() { return getDownloadTempPath(platform::TempDirectory()); }

Result<std::string> getDownloadTempPath(const std::string& tempBase) {
  return getDownloadTempPath(tempBase, "");
}

Result<std::string> getDownloadTempPath(const std::string& tempBase, const std::string& record) {
  const std::string path = staging_layout::StagingFolder(tempBase);
  // The temporary folder itself normally exists; make it when it does not.
  if (Error err = platform::CreateDirectories(directory_wrapper::Dir(path), 0777); !err.ok())
    return {"", err};
  // Every user can write to the temporary folder: the staging folder must be ours alone.
  const platform::PrivateDirectoryCheck shared = platform::EnsurePrivateDirectory(path);
  if (shared.err.ok()) return {path, {}};
  if (!shared.taken) return {"", shared.err};
  // Another user of the machine holds the shared name (any user of the same application does, by
  // updating first) and can keep it for good: stage in a folder named after this user instead.
  Result<std::string> tag = platform::CurrentUserTag();
  if (!tag.ok()) return {"", Error::Wrap(shared.err.message() + "; per-user folder: ", tag.err)};
  const std::string own = staging_layout::UserStagingFolder(tempBase, tag.value);
  const platform::PrivateDirectoryCheck fallback = platform::EnsurePrivateDirectory(own);
  const std::string refused = Sprintf("staging folder %s refused (%v)", path, shared.err);
  if (fallback.err.ok()) {
    WarnOnceAboutStaging(path, refused, own);
    return {own, {}};
  }
  if (!fallback.taken)
    return {"", Error::Wrap(shared.err.message() + "; per-user folder: ", fallback.err)};
  const std::string both = shared.err.message() + "; per-user folder: " + fallback.err.message();
  // That name can be guessed and taken too: one nobody can take first, kept in the record.
  Result<std::string> random = staging_folder::PrivateStagingFolder(tempBase, tag.value, record);
  if (!random.ok()) return {"", Error::Wrap(both + "; private folder: ", random.err)};
  WarnOnceAboutStaging(path + '\n' + own,
                       Sprintf("%s, per-user folder %s refused (%v)", refused, own, fallback.err),
                       random.value);
  return random;
}

bool downloadUpdateFiles(const std::string& staging, const std::vector<UpdateFile>& files,
                         const ProxyConfig& proxy, const HttpLimits& limits,
                         const std::function<void(size_t)>& proven,
                         const ResumeOptions& resume) {
  if (files.empty()) return true;
  Result<http_wrapper> client = NewHttpClient(HttpProxyOf(proxy), limits);
  if (!client.ok()) {
    Log().Errorf("download file error: %v", client.err);
    return false;
  }

  int failures = 0;
  for (int pass = 1; pass <= kDownloadPasses; ++pass) {
    Log().Infof("trying to download for the %dth time start", pass);
    failures = 0;
    for (size_t index = 0; index < files.size(); ++index) {
      const UpdateFile& file = files[index];
      const std::string package = staging_layout::DownloadPackage(staging, file);
      if (!LiesInside(staging, package, false)) {
        Log().Errorf("package path outside the download folder: name=%s, path=%s, zipname=%s",
                     file.Name, file.Path, file.ZipName);
        ++failures;
        continue;
      }
      if (!NeedsDownloadCheck(package, file)) {
        Log().Infof("the file [%s] does not need to be downloaded again.", package);
        if (proven) proven(index);
        continue;
      }
      // The declared size bounds the transfer (a larger body can never verify), and the package's
      // digests are taken as it arrives; a transfer cut short is continued, not started again.
      const ExpectedContent expected{static_cast<std::int64_t>(file.ZipSize), file.ZipMd5,
                                     file.ZipSha256};
      Error err = DownloadResumable(client.value, file.ZipUrl, package, expected, resume);
      if (err.ok()) {
        Log().Info("verify file is completed.");
        if (proven) proven(index);
        continue;
      }
      // A body that arrived whole and failed its checks has had its verification lines.
      if (!IsContentRejected(err)) Log().Errorf("download file error: %v", err);
      ++failures;
      file_wrapper::DeleteFileIfExist(package);
    }
    Log().Infof("trying to download for the %dth time completed.", pass);
    if (failures == 0) break;
  }
  Log().Info("trying to download break.");
  return failures == 0;
}

}  // namespace lxu
