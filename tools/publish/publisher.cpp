#include "publish/publisher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/json.h"
#include "base/sprintf.h"
#include "model/update_info.h"
#include "publish/delta_builder.h"
#include "publish/key_stamping.h"
#include "publish/package_builder.h"
#include "publish/precompressed.h"
#include "publish/release_layout.h"
#include "publish/release_signing.h"
#include "update/program_version.h"
#include "update/self_update.h"
#include "utils/hash_wrapper.h"

namespace lxu::publish {
namespace fs = std::filesystem;
namespace {

// A hundred years: far beyond any sensible validity, and the times stay four-digit years.
constexpr int kMaxExpiresDays = 36500;
// How far ahead of this machine's clock the latest release's time may lie (publications within
// the same moment, a clock stepped back slightly) before signing later than it is refused.
constexpr auto kClockSlack = std::chrono::minutes(1);
// zstd's highest level.
constexpr int kMaxDeltaLevel = 22;

// The manifest of a signed release: the members of UpdateInfo, and the digests and times that the
// signature vouches for. Readers that do not know the new members ignore them.
struct SignedFile {
  std::string Name;
  std::string Path;
  std::string MD5;
  std::string Sha256;
  std::string ZipName;
  std::string ZipUrl;
  std::intptr_t ZipSize = 0;
  std::string ZipMd5;
  std::string ZipSha256;
  std::intptr_t Size = 0;
  std::vector<UpdateDelta> Deltas;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedFile>) {
  return std::tuple{JsonField{"name", &SignedFile::Name},
                    JsonField{"path", &SignedFile::Path},
                    JsonField{"md5", &SignedFile::MD5},
                    JsonField{"sha256", &SignedFile::Sha256},
                    JsonField{"zipname", &SignedFile::ZipName},
                    JsonField{"zipurl", &SignedFile::ZipUrl},
                    JsonField{"zipsize", &SignedFile::ZipSize},
                    JsonField{"zipmd5", &SignedFile::ZipMd5},
                    JsonField{"zipsha256", &SignedFile::ZipSha256},
                    JsonField{"size", &SignedFile::Size},
                    JsonField{"deltas", &SignedFile::Deltas, true}};
}
struct UpdaterItem {
  std::string Platform;
  std::string Version;
  std::string Url;
  std::int64_t Size = 0;
  std::string Md5;
  std::string Sha256;
};
constexpr auto JsonFieldsOf(std::type_identity<UpdaterItem>) {
  return std::tuple{JsonField{"platform", &UpdaterItem::Platform},
                    JsonField{"version", &UpdaterItem::Version},
                    JsonField{"url", &UpdaterItem::Url},
                    JsonField{"size", &UpdaterItem::Size},
                    JsonField{"md5", &UpdaterItem::Md5},
                    JsonField{"sha256", &UpdaterItem::Sha256}};
}
struct SignedManifest {
  std::string ProductName;
  std::string Version;
  std::string MinVersion;
  std::intptr_t ForceUpdate = 0;
  // What the release answers: the product and channel a client asks for. A rollback may offer a
  // version lower than the one installed.
  std::string Product;
  std::string Channel;
  bool Rollback = false;
  std::string Published;
  std::string Expires;
  std::vector<SignedFile> Files;
  std::vector<UpdaterItem> Updater;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedManifest>) {
  return std::tuple{JsonField{"productname", &SignedManifest::ProductName},
                    JsonField{"version", &SignedManifest::Version},
                    JsonField{"minversion", &SignedManifest::MinVersion},
                    JsonField{"forceupdate", &SignedManifest::ForceUpdate},
                    JsonField{"product", &SignedManifest::Product},
                    JsonField{"channel", &SignedManifest::Channel},
                    JsonField{"rollback", &SignedManifest::Rollback},
                    JsonField{"published", &SignedManifest::Published},
                    JsonField{"expires", &SignedManifest::Expires},
                    JsonField{"files", &SignedManifest::Files},
                    JsonField{"updater", &SignedManifest::Updater, true}};
}

// The members read back from the latest manifest.
struct PublishedStamp {
  std::string Channel;
  std::string Published;
};
constexpr auto JsonFieldsOf(std::type_identity<PublishedStamp>) {
  return std::tuple{JsonField{"channel", &PublishedStamp::Channel},
                    JsonField{"published", &PublishedStamp::Published}};
}

// A channel name: 1 to 64 ASCII letters, digits, '.', '_' or '-'.
bool IsChannelName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

struct ReleaseFile {
  fs::path absolute;
  // The file's folder inside the release, "/"-separated; empty at the top level.
  std::string folder;
  std::string name;
  std::uint64_t size = 0;
};

Error CheckOptions(const PublishOptions& options) {
  if (!IsSafeProductName(options.product)) {
    return Errorf("invalid product name [%s]: it must be usable as a folder name", options.product);
  }
  if (!IsVersion(options.version)) {
    return Errorf("invalid version [%s]: expected four dot-separated numbers such as 1.0.0.1",
                  options.version);
  }
  if (!options.min_version.empty() && !IsVersion(options.min_version)) {
    return Errorf(
        "invalid minimum version [%s]: expected four dot-separated numbers such as 1.0.0.1",
        options.min_version);
  }
  if (options.base_url.empty()) return Error("the base URL of the packages is empty");
  if (!IsChannelName(options.channel)) {
    return Errorf("invalid channel [%s]: expected 1 to 64 letters, digits, '.', '_' or '-'",
                  options.channel);
  }
  if (options.signing_keys.empty() && !options.updaters.empty()) {
    // An updater takes a new build of itself only on a signature's word.
    return Error("an updater build is only published with signing keys");
  }
  for (std::size_t i = 0; i < options.updaters.size(); ++i) {
    const auto& [platform, file] = options.updaters[i];
    for (std::size_t j = 0; j < i; ++j) {
      // A client takes the first entry of its platform: a second one would never be used.
      if (options.updaters[j].first == platform)
        return Errorf("more than one updater for %s", platform);
    }
    if (platform != "linux-x86_64" && platform != "windows-x86" && platform != "windows-x86_64") {
      return Errorf("invalid updater platform [%s]: expected linux-x86_64, windows-x86 or "
                    "windows-x86_64", platform);
    }
    if (file.empty()) return Errorf("no updater program given for %s", platform);
  }
  if (options.signing_keys.empty() && (options.channel != kDefaultChannel || options.rollback)) {
    // An unsigned manifest has no members a client could trust them from.
    return Error("a channel or a rollback is only published with signing keys");
  }
  if (!options.signing_keys.empty() &&
      (options.expires_days < 1 || options.expires_days > kMaxExpiresDays)) {
    return Errorf("invalid validity of %d days: expected 1 to %d", options.expires_days,
                  kMaxExpiresDays);
  }
  if (options.out_dir.empty()) return Error("the output folder is empty");
  if (options.deltas < 0)
    return Errorf("invalid number of versions for deltas: %d", options.deltas);
  if (options.delta_level < 1 || options.delta_level > kMaxDeltaLevel) {
    return Errorf("invalid delta level %d: expected 1 to %d", options.delta_level, kMaxDeltaLevel);
  }
  std::error_code ec;
  if (!fs::is_directory(options.release_dir, ec)) {
    return Errorf("release folder not found: %s", options.release_dir);
  }
  return {};
}

// Every regular file below the release folder, sorted by its path inside the release. Links to
// files count as the files they name; links to folders are not followed.
Result<std::vector<ReleaseFile>> ListRelease(const fs::path& root) {
  Result<std::vector<ReleaseFile>> result;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  // The entry before a failing step: the folder that could not be opened.
  fs::path last = root;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    last = it->path();
    std::error_code status_ec;
    if (it->is_directory(status_ec) || !it->is_regular_file(status_ec)) continue;
    ReleaseFile file;
    file.absolute = it->path();
    const fs::path relative = it->path().lexically_relative(root);
    file.folder = relative.parent_path().generic_string();
    file.name = relative.filename().string();
    file.size = it->file_size(status_ec);
    if (status_ec) {
      result.err = Errorf("cannot read file %s: %s", file.absolute.string(), status_ec.message());
      return result;
    }
    result.value.push_back(std::move(file));
  }
  if (ec) {
    result.err = Errorf("cannot read folder %s: %s", last.string(), ec.message());
    return result;
  }
  std::sort(result.value.begin(), result.value.end(),
            [](const ReleaseFile& a, const ReleaseFile& b) {
              return std::tie(a.folder, a.name) < std::tie(b.folder, b.name);
            });
  return result;
}

// The MD5 of a file and, when `sha256` is set, its SHA-256, both from one streamed read; or an
// error that says why the file cannot be read.
Result<hash_wrapper::FileDigests> DigestFile(const std::string& path, bool sha256) {
  Result<hash_wrapper::FileDigests> result;
  // The digest helpers only answer "" on failure; opening first gives the reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.err = Errorf("cannot read file %s: %s", path, std::strerror(errno));
    return result;
  }
  ::close(fd);
  if (sha256) {
    result.value = hash_wrapper::GetFileDigests(path);
  } else {
    result.value.md5 = hash_wrapper::GetFileMD5(path);
  }
  if (result.value.md5.empty()) result.err = Errorf("cannot read file %s", path);
  return result;
}

// A file written beside its place and then renamed over it, so that a reader sees the old content
// or the new one whole. The file written aside is removed on every way out unless committed.
class AsideFile {
 public:
  explicit AsideFile(fs::path target) : target_(std::move(target)) {}
  ~AsideFile() {
    std::error_code ignored;
    if (!temporary_.empty()) fs::remove(temporary_, ignored);
  }
  AsideFile(const AsideFile&) = delete;
  AsideFile& operator=(const AsideFile&) = delete;

  Error Write(const std::string& content) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    fs::create_directories(target_.parent_path(), ec);
    if (ec)
      return Errorf("cannot create folder %s: %s", target_.parent_path().string(), ec.message());
    temporary_ = target_.string() +
                 Sprintf(".tmp-%d-%d", static_cast<long>(::getpid()), counter.fetch_add(1));
    std::ofstream out(temporary_, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return Errorf("cannot write %s", target_.string());
    return {};
  }

  Error Commit() {
    std::error_code ec;
    fs::rename(temporary_, target_, ec);
    if (ec) return Errorf("cannot write %s: %s", target_.string(), ec.message());
    temporary_.clear();
    return {};
  }

 private:
  fs::path target_;
  fs::path temporary_;
};

// Replaces the manifest at `path` with `content` whole, with its compressed copies (".gz",
// ".zst"), and then its ".sig" with `signature`, or removes a ".sig" that no longer belongs to it
// when `signature` is empty. All are written aside before the first rename, so the set is out of
// step only between the renames; the manifest is written aside first, so that its copies are never
// older than it (a server sends no copy older than the file it compresses).
Error WriteManifest(const fs::path& path, const std::string& content,
                    const std::string& signature) {
  const fs::path signature_path = SignaturePath(path.string());
  AsideFile manifest(path);
  AsideFile gzip_file(path.string() + std::string(kGzipSuffix));
  AsideFile zstd_file(path.string() + std::string(kZstdSuffix));
  AsideFile signature_file(signature_path);
  Result<std::string> gzip = GzipOf(content);
  if (!gzip.ok()) return gzip.err;
  Result<std::string> zstd = ZstdOf(content);
  if (!zstd.ok()) return zstd.err;
  if (Error err = manifest.Write(content); !err.ok()) return err;
  if (Error err = gzip_file.Write(gzip.value); !err.ok()) return err;
  if (Error err = zstd_file.Write(zstd.value); !err.ok()) return err;
  if (!signature.empty()) {
    if (Error err = signature_file.Write(signature); !err.ok()) return err;
  }
  if (Error err = gzip_file.Commit(); !err.ok()) return err;
  if (Error err = zstd_file.Commit(); !err.ok()) return err;
  if (Error err = manifest.Commit(); !err.ok()) return err;
  if (!signature.empty()) return signature_file.Commit();
  std::error_code ec;
  fs::remove(signature_path, ec);
  if (ec) return Errorf("cannot remove %s: %s", signature_path.string(), ec.message());
  return {};
}

Result<std::string> ReadWhole(const fs::path& path) {
  Result<std::string> result;
  std::ifstream in(path, std::ios::binary);
  if (in) result.value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) result.err = Errorf("cannot read %s", path.string());
  return result;
}

// The "published" time of the product's latest.json; nullopt when there is none yet (or it is not
// signed). A latest.json that cannot be read, or a time that cannot be parsed, is an error: the
// next time must be later than it. So is a latest.json of another channel: each channel has its
// own output folder, served at its own address.
Result<std::optional<ManifestTime>> LatestPublished(const PublishOptions& options) {
  Result<std::optional<ManifestTime>> result;
  const std::string path = LatestPath(options.out_dir, options.product);
  std::error_code ec;
  if (!fs::exists(path, ec)) return result;
  auto bytes = ReadWhole(path);
  if (!bytes.ok()) {
    result.err = std::move(bytes.err);
    return result;
  }
  auto stamp = Deserialize<PublishedStamp>(bytes.value);
  if (!stamp.ok()) {
    result.err = Error::Wrap("cannot read " + path + ": ", std::move(stamp.err));
    return result;
  }
  if (stamp.value.Published.empty()) return result;
  const std::string channel =
      stamp.value.Channel.empty() ? std::string(kDefaultChannel) : stamp.value.Channel;
  if (channel != options.channel) {
    result.err = Errorf(
        "%s is a release of channel [%s], not [%s]: publish each channel into an "
        "output folder of its own",
        path, channel, options.channel);
    return result;
  }
  result.value = ParseManifestTime(stamp.value.Published);
  if (!result.value) {
    result.err = Errorf("cannot read %s: invalid \"published\" time [%s]", path,
                        stamp.value.Published);
  }
  return result;
}

Result<std::vector<SigningKey>> LoadKeys(const std::vector<std::string>& paths) {
  Result<std::vector<SigningKey>> result;
  for (const std::string& path : paths) {
    auto key = SigningKey::Load(path);
    if (!key.ok()) {
      result.err = std::move(key.err);
      return result;
    }
    result.value.push_back(std::move(key.value));
  }
  return result;
}

// The signature file for `manifest`, or "" for an unsigned release.
Result<std::string> SignatureFor(const std::string& manifest,
                                 const std::vector<SigningKey>& keys) {
  if (keys.empty()) return {};
  return SignManifest(manifest, keys);
}

std::string PackageUrl(const PublishOptions& options, const std::string& zip_name) {
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + EncodeUrlSegment(options.product) + "/" + std::string(kPackagesFolder) + "/" +
         EncodeUrlSegment(zip_name);
}

// One "updater" entry: the program (stamped with the signing keys' public keys when it carries
// none) copied into <out>/<product>/updaters/<platform>/<version>/.
Result<UpdaterItem> PublishUpdater(const PublishOptions& options, const std::string& platform,
                                   const std::string& program,
                                   const std::vector<SigningKey>& keys) {
  auto content = ReadFileBytes(program);
  if (!content.ok()) return {{}, std::move(content.err)};
  const std::string_view bytes(reinterpret_cast<const char*>(content.value.data()),
                               content.value.size());
  if (static_cast<std::int64_t>(bytes.size()) > kMaxUpdaterSize)
    return {{}, Errorf("updater %s is larger than %d bytes", program, kMaxUpdaterSize)};
  Result<std::string> version = ProgramVersionIn(bytes);
  if (!version.ok()) return {{}, Errorf("updater %s: %s", program, version.err.message())};
  Result<KeyStamp> stamp = ReadProgramStamp(program);
  if (!stamp.ok()) return {{}, Errorf("updater %s: %s", program, stamp.err.message())};
  const std::string name = fs::path(program).filename().string();
  const fs::path folder = fs::path(options.out_dir) / options.product / "updaters" / platform /
                          version.value;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {{}, Errorf("cannot create folder %s: %s", folder.string(), ec.message())};
  const fs::path target = folder / name;
  if (stamp.value.stamped) {
    // Its keys are checked by the updater that takes it; they must be the release's own.
    std::vector<std::string> signing;
    for (const SigningKey& key : keys) signing.push_back(key.key_id());
    Result<std::vector<ReleaseKey>> stamped = ParseReleaseKeys(stamp.value.keys);
    std::vector<std::string> ids;
    for (const ReleaseKey& key : stamped.value) ids.push_back(key.id);
    std::sort(ids.begin(), ids.end());
    std::sort(signing.begin(), signing.end());
    if (ids != signing)
      return {{}, Errorf("updater %s is stamped with other keys than the signing keys", program)};
    fs::copy_file(program, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return {{}, Errorf("cannot copy %s: %s", program, ec.message())};
  } else {
    KeyStamp keys_stamp;
    keys_stamp.stamped = true;
    for (const SigningKey& key : keys)
      keys_stamp.keys += (keys_stamp.keys.empty() ? "" : ",") + key.public_key_text();
    fs::remove(target, ec);
    if (Error err = StampProgram(program, target.string(), keys_stamp); !err.ok())
      return {{}, Errorf("updater %s: %s", program, err.message())};
  }
  const hash_wrapper::FileDigests digests = hash_wrapper::GetFileDigests(target.string());
  const auto size = fs::file_size(target, ec);
  if (ec || digests.sha256.empty()) return {{}, Errorf("cannot read %s", target.string())};
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  UpdaterItem item;
  item.Platform = platform;
  item.Version = version.value;
  item.Url = base + "/" + EncodeUrlSegment(options.product) + "/updaters/" + platform + "/" +
             version.value + "/" + EncodeUrlSegment(name);
  item.Size = static_cast<std::int64_t>(size);
  item.Md5 = digests.md5;
  item.Sha256 = digests.sha256;
  return {std::move(item), {}};
}

std::string DeltaUrl(const PublishOptions& options, const std::string& relative) {
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url =
      base + "/" + EncodeUrlSegment(options.product) + "/" + std::string(kDeltasFolder);
  for (const auto& segment : fs::path(relative)) url += "/" + EncodeUrlSegment(segment.string());
  return url;
}

// A folder for the work of making deltas, beside the deltas so that they are renamed into place
// on the same file system; removed with everything in it on every way out.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  Error Create(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    const std::string pattern = (parent / ".work-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (ec || ::mkdtemp(name.data()) == nullptr) {
      return Errorf("cannot create a folder in %s: %s", parent.string(),
                    ec ? ec.message() : std::strerror(errno));
    }
    path_ = name.data();
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Adds to each changed file of `manifest` its deltas from the contents it had in the earlier
// versions that the options name (`files` are the manifest's files, in its order).
Error AddDeltas(const PublishOptions& options, const std::vector<ReleaseFile>& files,
                SignedManifest& manifest, PublishReport& report, const ProgressCallback& progress) {
  auto earlier =
      FindEarlierContents(options.out_dir, options.product, options.version, options.deltas);
  if (!earlier.ok()) return std::move(earlier.err);
  struct Work {
    std::size_t index;
    std::string relative;
    std::vector<EarlierContent> bases;
  };
  std::vector<Work> work;
  PublishProgress state;
  state.stage = PublishProgress::Stage::kDeltas;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& file = files[i];
    const std::string relative = file.folder.empty() ? file.name : file.folder + "/" + file.name;
    const auto found = earlier.value.find(relative);
    if (found == earlier.value.end()) continue;
    Work item{i, relative, {}};
    for (const EarlierContent& base : found->second) {
      if (base.md5 != manifest.Files[i].MD5) item.bases.push_back(base);
    }
    if (item.bases.empty()) continue;
    state.files_total += item.bases.size();
    state.bytes_total += file.size * item.bases.size();
    work.push_back(std::move(item));
  }
  if (work.empty()) return {};
  if (progress) progress(state);

  DeltaSettings settings;
  settings.level = options.delta_level;
  settings.bsdiff_max_bytes = options.bsdiff_max_bytes;
  if (options.bsdiff_max_bytes > 0) {
    if (::access(options.bsdiff_program.c_str(), X_OK) == 0) {
      settings.bsdiff_program = options.bsdiff_program;
    } else {
      report.bsdiff_missing = true;
    }
  }
  const std::string deltas = DeltasDir(options.out_dir, options.product);
  ScratchFolder scratch;
  if (Error err = scratch.Create(deltas); !err.ok()) return err;

  for (const Work& item : work) {
    const ReleaseFile& file = files[item.index];
    SignedFile& entry = manifest.Files[item.index];
    auto content = ReadFileBytes(file.absolute.string());
    if (!content.ok()) return std::move(content.err);
    const std::string_view text(reinterpret_cast<const char*>(content.value.data()),
                                content.value.size());
    if (hash_wrapper::GetStringMd5(text) != entry.MD5) {
      return Errorf("file %s changed while it was published", file.absolute.string());
    }
    DeltaTarget target{.source = file.absolute.string(),
                       .relative = item.relative,
                       .content = content.value,
                       .sha256 = hash_wrapper::GetStringSha256(text),
                       .package_size = static_cast<std::uint64_t>(entry.ZipSize)};
    for (const EarlierContent& base : item.bases) {
      auto made = MakeDelta(deltas, scratch.path(), settings, target, base);
      if (!made.ok()) return std::move(made.err);
      if (made.value.delta) {
        made.value.delta->Url = DeltaUrl(options, made.value.relative);
        entry.Deltas.push_back(std::move(*made.value.delta));
        (made.value.reused ? report.deltas_reused : report.deltas_written)
            .push_back(deltas + "/" + made.value.relative);
      } else {
        ++report.deltas_dropped;
      }
      ++state.files_done;
      state.bytes_done += file.size;
      if (progress) progress(state);
    }
  }
  return {};
}

}  // namespace

Result<PublishReport> Publish(const PublishOptions& options, const ProgressCallback& progress) {
  Result<PublishReport> result;
  PublishReport& report = result.value;
  if (result.err = CheckOptions(options); !result.err.ok()) return result;
  auto keys = LoadKeys(options.signing_keys);
  if (!keys.ok()) {
    result.err = std::move(keys.err);
    return result;
  }
  const bool signing = !keys.value.empty();
  std::optional<ManifestTime> previous;
  if (signing) {
    auto latest = LatestPublished(options);
    if (!latest.ok()) {
      result.err = std::move(latest.err);
      return result;
    }
    previous = latest.value;
    const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
    // Clients refuse every release older than one they accepted: a time ahead of the clock would
    // lock them out of everything published until then.
    if (previous && *previous >= now + kClockSlack) {
      result.err = Errorf(
          "the latest release was published at %s, ahead of this machine's clock "
          "(%s): set the clock right, or withdraw that release, before signing "
          "another",
          FormatManifestTime(*previous),
          FormatManifestTime(std::chrono::floor<std::chrono::milliseconds>(now)));
      return result;
    }
  }

  auto listed = ListRelease(options.release_dir);
  if (!listed.ok()) {
    result.err = std::move(listed.err);
    return result;
  }
  const std::vector<ReleaseFile>& files = listed.value;

  PublishProgress state;
  state.files_total = files.size();
  for (const ReleaseFile& file : files) state.bytes_total += file.size;
  if (progress) progress(state);

  const fs::path packages = PackagesDir(options.out_dir, options.product);
  std::error_code ec;
  fs::create_directories(packages, ec);
  if (ec) {
    result.err = Errorf("cannot create folder %s: %s", packages.string(), ec.message());
    return result;
  }

  SignedManifest manifest;
  manifest.ProductName = options.product;
  manifest.Version = options.version;
  manifest.MinVersion = options.min_version;
  manifest.ForceUpdate = options.force_update ? 1 : 0;
  manifest.Product = options.product;
  manifest.Channel = options.channel;
  manifest.Rollback = options.rollback;
  for (const ReleaseFile& file : files) {
    const std::string source = file.absolute.string();
    auto digests = DigestFile(source, signing);
    if (!digests.ok()) {
      result.err = std::move(digests.err);
      return result;
    }
    SignedFile entry;
    entry.Name = file.name;
    entry.Path = file.folder.empty() ? options.version : options.version + "/" + file.folder;
    entry.MD5 = digests.value.md5;
    entry.Sha256 = digests.value.sha256;
    // The most a client will unpack for the file.
    entry.Size = static_cast<std::intptr_t>(file.size);
    entry.ZipName = PackageName(file.name, entry.MD5);
    entry.ZipUrl = PackageUrl(options, entry.ZipName);

    const fs::path package = packages / entry.ZipName;
    // Same name and content give the same package: an existing one is whole (packages appear
    // only by rename) and is kept untouched so that hosts and caches see no change.
    if (fs::is_regular_file(package, ec)) {
      report.packages_reused.push_back(package.string());
    } else {
      if (Error err = BuildPackage(source, file.name, package.string()); !err.ok()) {
        result.err = std::move(err);
        return result;
      }
      report.packages_written.push_back(package.string());
    }
    const auto zip_size = fs::file_size(package, ec);
    auto zip_digests = DigestFile(package.string(), signing);
    if (ec || !zip_digests.ok()) {
      result.err = Errorf("cannot read package %s", package.string());
      return result;
    }
    entry.ZipSize = static_cast<std::intptr_t>(zip_size);
    entry.ZipMd5 = zip_digests.value.md5;
    entry.ZipSha256 = zip_digests.value.sha256;
    manifest.Files.push_back(std::move(entry));

    ++state.files_done;
    state.bytes_done += file.size;
    report.bytes += file.size;
    if (progress) progress(state);
  }
  report.files = files.size();
  if (options.deltas > 0) {
    result.err = AddDeltas(options, files, manifest, report, progress);
    if (!result.err.ok()) return result;
  }

  Result<std::string> encoded;
  if (signing) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(
        options.clock ? options.clock() : std::chrono::system_clock::now());
    // Strictly later than the latest release even when the clock stands still or goes back, so
    // that a client can refuse any manifest older than one it has seen.
    const ManifestTime published =
        previous && now <= *previous ? *previous + std::chrono::milliseconds(1) : now;

    manifest.Published = FormatManifestTime(published);
    manifest.Expires = FormatManifestTime(published + std::chrono::days(options.expires_days));
    report.published = manifest.Published;
    for (const SigningKey& key : keys.value) report.key_ids.push_back(key.key_id());
    for (const auto& [platform, program] : options.updaters) {
      Result<UpdaterItem> item = PublishUpdater(options, platform, program, keys.value);
      if (!item.ok()) {
        result.err = std::move(item.err);
        return result;
      }
      manifest.Updater.push_back(std::move(item.value));
    }
    encoded = Serialize(manifest);
  } else {
    // Exactly the manifest of a release without signing.
    UpdateInfo plain;
    plain.ProductName = manifest.ProductName;
    plain.Version = manifest.Version;
    plain.MinVersion = manifest.MinVersion;
    plain.ForceUpdate = manifest.ForceUpdate;
    for (const SignedFile& file : manifest.Files) {
      UpdateFile& entry = plain.Files.emplace_back();
      entry.Name = file.Name;
      entry.Path = file.Path;
      entry.MD5 = file.MD5;
      entry.ZipName = file.ZipName;
      entry.ZipUrl = file.ZipUrl;
      entry.ZipSize = file.ZipSize;
      entry.ZipMd5 = file.ZipMd5;
      entry.Size = file.Size;
      entry.Deltas = file.Deltas;
    }
    encoded = Serialize(plain);
  }
  if (!encoded.ok()) {
    result.err = std::move(encoded.err);
    return result;
  }
  auto signature = SignatureFor(encoded.value, keys.value);
  if (!signature.ok()) {
    result.err = std::move(signature.err);
    return result;
  }
  report.manifest_path = ManifestPath(options.out_dir, options.product, options.version);
  result.err = WriteManifest(report.manifest_path, encoded.value, signature.value);
  if (!result.err.ok()) return result;

  // latest.json follows the highest version number, so publishing a fix for an older line does
  // not take the newest release away from the query path.
  auto newest = NewestVersion(options.out_dir, options.product);
  if (!newest.ok()) {
    result.err = Error::Wrap("cannot find the newest release: ", std::move(newest.err));
    return result;
  }
  report.latest_version = newest.value;
  report.latest_path = LatestPath(options.out_dir, options.product);
  if (newest.value == options.version || options.rollback) {
    // A rollback is served in place of the higher versions, which the publisher withdraws.
    report.latest_version = options.version;
    result.err = WriteManifest(report.latest_path, encoded.value, signature.value);
    return result;
  }
  const std::string newest_path = ManifestPath(options.out_dir, options.product, newest.value);
  auto latest = ReadWhole(newest_path);
  if (result.err = latest.err; !result.err.ok()) return result;
  // A copy of that version's manifest goes with a copy of its signature, whoever signed it.
  Result<std::string> latest_signature;
  if (fs::exists(SignaturePath(newest_path), ec))
    latest_signature = ReadWhole(SignaturePath(newest_path));
  if (result.err = latest_signature.err; !result.err.ok()) return result;
  result.err = WriteManifest(report.latest_path, latest.value, latest_signature.value);
  return result;
}

}  // namespace lxu::publish
