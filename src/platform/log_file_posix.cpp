/*
 * Opens or creates a log file for appending, writes to it, builds its folder, and gives the local
 * time offset. Failures come back as Error values whose reason is taken from errno. The descriptor
 * in fd_ is the shared state: OpenExisting and Create fill it, Write needs it, and Close resets it
 * to -1.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/log_file.h"

namespace lxu::platform {
namespace {

// Reads errno itself, so call it right after the failing call, before anything else can change
// errno.
Error SystemError(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void AppendFile::Close() {
  // The exchange stores -1 first, so a second Close does nothing.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

Result<AppendFile> AppendFile::OpenExisting(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return {AppendFile(), SystemError("open", path)};
  return {AppendFile(fd), {}};
}

Result<AppendFile> AppendFile::Create(const std::string& path, std::uint32_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC,
                      static_cast<mode_t>(mode));
  if (fd < 0) return {AppendFile(), SystemError("open", path)};
  AppendFile file(fd);
  // The creation mask may have taken bits away; the file gets exactly the bits asked for.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return {AppendFile(), SystemError("chmod", path)};
  return {std::move(file), {}};
}

Error AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return Error("write: file is not open");
  while (!data.empty()) {
    const ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so a retry duplicates nothing.
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    // A write may be partial: if 4 of 10 bytes went out, the loop continues with the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error MakeDirectories(const std::string& path, std::uint32_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and set no error, so the reason is supplied for SystemError to read.
    errno = ENOTDIR;
    return SystemError("mkdir", path);
  }
  // Parent first, then this folder.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  // For "/a/b/" the trimmed parent is "/a/b" and the recursion gets "/a"; there the slash is at 0,
  // which ends it.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirectories(parent.substr(0, slash), mode); !err.ok()) return err;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Someone else may have made it in the meantime.
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", path);
  }
  return {};
}

std::chrono::seconds LocalUtcOffset(std::chrono::sys_seconds t) {
  const std::time_t when = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  // A time that cannot be converted counts as UTC.
  if (localtime_r(&when, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace lxu::platform
