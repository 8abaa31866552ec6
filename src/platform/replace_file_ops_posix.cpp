/*
 * Implements the replaceable file operations with direct POSIX calls and turns errno into an Error
 * with a kind. The three operations that change something pass KillPoint before their system call;
 * Mode, which only reads, does not.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/replace_file_ops.h"

#include "platform/kill_point.h"

namespace lxu::platform {

namespace {
// Takes the code as an argument, so building the message cannot disturb it. A missing entry or a
// non-folder in the path counts as not found.
Error SystemError(const char* operation, const std::string& path, int code) {
  std::string message = std::string(operation) + " " + path + ": " + std::strerror(code);
  if (code == ENOENT || code == ENOTDIR) return Error::NotFound(std::move(message));
  return Error(std::move(message));
}
}  // namespace

Result<std::intptr_t> ReplaceFileOps::Mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, SystemError("stat", path, errno)};
  // Drops the file type bits: 0100644 becomes 0644.
  return {static_cast<std::intptr_t>(info.st_mode & 07777), {}};
}

Error ReplaceFileOps::SetMode(const std::string& path, std::intptr_t mode) {
  KillPoint();
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
    return SystemError("chmod", path, errno);
  return {};
}

Error ReplaceFileOps::Rename(const std::string& from, const std::string& to) {
  KillPoint();
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    // Only ENOENT is not found here; ENOTDIR, unlike in SystemError, is kOther.
    return Error((code == ENOENT ? Error::Kind::kNotFound : Error::Kind::kOther),
                 "rename " + from + " " + to + ": " + std::strerror(code));
  }
  return {};
}

Error ReplaceFileOps::Remove(const std::string& path) {
  KillPoint();
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return {};
}

ReplaceFileOps& DefaultReplaceFileOps() {
  // Built on the first call and shared by all callers.
  static ReplaceFileOps ops;
  return ops;
}

}  // namespace lxu::platform
