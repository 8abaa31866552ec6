#include "publish/publisher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

#include "model/update_info.h"
#include "publish/package_builder.h"
#include "publish/release_layout.h"
#include "utils/hash_wrapper.h"
#include "utils/json.h"
#include "utils/sprintf.h"

namespace lxu::publish {
namespace fs = std::filesystem;
namespace {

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
  if (options.out_dir.empty()) return Error("the output folder is empty");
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

// The MD5 of a file, streamed, or an error that says why the file cannot be read.
Result<std::string> FileMd5(const std::string& path) {
  Result<std::string> result;
  // The digest helper only answers "" on failure; opening first gives the reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.err = Errorf("cannot read file %s: %s", path, std::strerror(errno));
    return result;
  }
  ::close(fd);
  result.value = hash_wrapper::GetFileMD5(path);
  if (result.value.empty()) result.err = Errorf("cannot read file %s", path);
  return result;
}

// Replaces `path` with `content` whole: written aside in the same folder, then renamed over it.
Error WriteWhole(const fs::path& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Errorf("cannot create folder %s: %s", path.parent_path().string(), ec.message());
  const fs::path temporary =
      path.string() + Sprintf(".tmp-%d-%d", static_cast<long>(::getpid()), counter.fetch_add(1));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      fs::remove(temporary, ec);
      return Errorf("cannot write %s", path.string());
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Errorf("cannot write %s: %s", path.string(), ec.message());
  }
  return {};
}

Result<std::string> ReadWhole(const fs::path& path) {
  Result<std::string> result;
  std::ifstream in(path, std::ios::binary);
  if (in) result.value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) result.err = Errorf("cannot read %s", path.string());
  return result;
}

std::string PackageUrl(const PublishOptions& options, const std::string& zip_name) {
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + EncodeUrlSegment(options.product) + "/" + std::string(kPackagesFolder) + "/" +
         EncodeUrlSegment(zip_name);
}

}  // namespace

Result<PublishReport> Publish(const PublishOptions& options, const ProgressCallback& progress) {
  Result<PublishReport> result;
  PublishReport& report = result.value;
  if (result.err = CheckOptions(options); !result.err.ok()) return result;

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

  UpdateInfo manifest;
  manifest.ProductName = options.product;
  manifest.Version = options.version;
  manifest.MinVersion = options.min_version;
  manifest.ForceUpdate = options.force_update ? 1 : 0;
  for (const ReleaseFile& file : files) {
    const std::string source = file.absolute.string();
    auto md5 = FileMd5(source);
    if (!md5.ok()) {
      result.err = std::move(md5.err);
      return result;
    }
    UpdateFile entry;
    entry.Name = file.name;
    entry.Path = file.folder.empty() ? options.version : options.version + "/" + file.folder;
    entry.MD5 = md5.value;
    entry.ZipName = PackageName(file.name, md5.value);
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
    entry.ZipMd5 = hash_wrapper::GetFileMD5(package.string());
    if (ec || entry.ZipMd5.empty()) {
      result.err = Errorf("cannot read package %s", package.string());
      return result;
    }
    entry.ZipSize = static_cast<std::intptr_t>(zip_size);
    manifest.Files.push_back(std::move(entry));

    ++state.files_done;
    state.bytes_done += file.size;
    report.bytes += file.size;
    if (progress) progress(state);
  }
  report.files = files.size();

  auto encoded = Serialize(manifest);
  if (!encoded.ok()) {
    result.err = std::move(encoded.err);
    return result;
  }
  report.manifest_path = ManifestPath(options.out_dir, options.product, options.version);
  if (result.err = WriteWhole(report.manifest_path, encoded.value); !result.err.ok()) return result;

  // latest.json follows the highest version number, so publishing a fix for an older line does
  // not take the newest release away from the query path.
  auto newest = NewestVersion(options.out_dir, options.product);
  if (!newest.ok()) {
    result.err = Error::Wrap("cannot find the newest release: ", std::move(newest.err));
    return result;
  }
  report.latest_version = newest.value;
  report.latest_path = LatestPath(options.out_dir, options.product);
  Result<std::string> latest{encoded.value, {}};
  if (newest.value != options.version)
    latest = ReadWhole(ManifestPath(options.out_dir, options.product, newest.value));
  if (result.err = latest.err; !result.err.ok()) return result;
  result.err = WriteWhole(report.latest_path, latest.value);
  return result;
}

}  // namespace lxu::publish
