/*
 * Decides whether a package already on disk can stand in for a download, and proves files by
 * existence, size and digest. NeedsDownloadCheck runs verifyFile over the leftover file and
 * deletes it when that fails. The tests return plain bools and keep no state between calls, so a
 * failure's cause shows only in the log. Digests read from disk and digests handed in by the
 * caller both end in CompareMd5, which gives them the same result line.
 */
#include "update/update_verifier.h"

#include "base/logger.h"
#include "platform/file_ops.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu {

bool NeedsDownloadCheck(const std::string& packagePath, const UpdateFile& file) {
  if (file_wrapper::NotExists(packagePath)) return true;
  Log().Infof("download file [%s] already exists.", packagePath);
  if (verifyFile(packagePath, file)) {
    Log().Infof("file [%s] verify successful.", packagePath);
    return false;
  }
  // The failing file goes before true is returned, so a new fetch doesn't meet stale bytes at this
  // path.
  if (!file_wrapper::Remove(packagePath).ok()) return false;
  if (!platform::CreateDirectories(directory_wrapper::Dir(packagePath), 0777).ok()) return false;
  return true;
}

bool verifyFile(const std::string& path, const UpdateFile& file,
                const hash_wrapper::FileDigests* known) {
  // Cheapest tests first: a wrong size rejects the file without reading its content. Both still
  // ask the disk when `known` is given.
  if (!verifyFileExist(path) || !verifyFileSize(path, file.ZipSize)) return false;
  return known != nullptr ? verifyDigests(path, *known, file.ZipMd5, file.ZipSha256)
                          : verifyFileDigests(path, file.ZipMd5, file.ZipSha256);
}

bool verifyFileExist(const std::string& path) {
  const bool exists = file_wrapper::Exists(path);
  Log().Infof("verify file [%s] exist, result is [%t]", path, exists);
  return exists;
}

bool verifyFileSize(const std::string& path, std::intptr_t expected) {
  Result<platform::FileStatus> status = platform::Stat(path);
  // A failed Stat is a mismatch even when `expected` is 0, so a missing file never passes as an
  // empty one.
  if (!status.ok()) {
    if (status.err.IsNotFound()) {
      Log().Errorf("verify file size, file cannot found: %s", path);
    } else {
      Log().Errorf("verify file size error: %s", status.err.message());
    }
    return false;
  }
  const std::int64_t actual = static_cast<std::int64_t>(status.value.size);
  const std::int64_t wanted = static_cast<std::int64_t>(expected);
  const bool equal = actual == wanted;
  Log().Infof("local file [%s] size is [%d], remote file size is [%d], compare result is [%t]",
              path, actual, wanted, equal);
  return equal;
}

namespace {

bool CompareMd5(const std::string& path, const std::string& actual, const std::string& expected) {
  const bool equal = actual == expected;
  Log().Infof(
      "verify file [%s] hash is [%s], remote file hash is [%s],file hash compare result is [%t]",
      path, actual, expected, equal);
  return equal;
}

}  // namespace

bool verifyFileHash(const std::string& path, const std::string& expected) {
  return CompareMd5(path, hash_wrapper::GetFileMD5(path), expected);
}

bool verifyFileDigests(const std::string& path, const std::string& md5, const std::string& sha256) {
  // Without a SHA-256 to compare, only the MD5 is computed.
  if (sha256.empty()) return verifyFileHash(path, md5);
  return verifyDigests(path, hash_wrapper::GetFileDigests(path), md5, sha256);
}

bool verifyDigests(const std::string& path, const hash_wrapper::FileDigests& actual,
                   const std::string& md5, const std::string& sha256) {
  // An MD5 mismatch ends here, so the SHA-256 is neither compared nor logged.
  if (!CompareMd5(path, actual.md5, md5)) return false;
  if (!sha256.empty() && actual.sha256 != sha256) {
    Log().Errorf("verify file [%s] sha256 is [%s], signed sha256 is [%s]", path, actual.sha256,
                 sha256);
    return false;
  }
  return true;
}

}  // namespace lxu
