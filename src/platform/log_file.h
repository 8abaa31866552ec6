// The system-level pieces of the rotating log file: an append-only file handle that creates files
// with exact permission bits, folder creation with given bits, and the local zone offset that log
// records carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu::platform {

// An open file written only at its end. Owns the handle; closed on destruction. Movable.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens an existing file for appending; fails when it does not exist.
  static Result<AppendFile> OpenExisting(const std::string& path);
  // Creates the file, or empties an existing one, and gives it exactly the permission bits `mode`
  // (whatever the process's file-creation mask). On Windows only the owner's write bit counts:
  // without it the file is read-only.
  static Result<AppendFile> Create(const std::string& path, std::uint32_t mode);

  bool is_open() const { return fd_ >= 0; }
  // Writes all of `data`; on failure the error (part of it may have been written).
  Error Write(std::string_view data);
  void Close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `path` and its missing parents, each new folder with `mode` (less the file-creation
// mask). Existing folders are left as they are.
Error MakeDirectories(const std::string& path, std::uint32_t mode);

// The local time zone's offset from UTC at `t`.
std::chrono::seconds LocalUtcOffset(std::chrono::sys_seconds t);

}  // namespace lxu::platform
