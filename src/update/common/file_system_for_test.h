// What the tests of putting files in place need to know of the file system they run on: Windows
// keeps a read-only attribute instead of permission bits, and joins paths with a backslash, so the
// tests set and compare modes and paths as the platform has them. (Whether links can be made is
// support/symlinks.h's question; the tests make them with platform::CreateSymlink, since the
// Windows build's C++ library makes none.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/system_paths.h"

namespace lxu::testing {

inline constexpr bool kWindows = platform::kPathSeparator == '\\';

// `folder` (a clean path) and `relative` (with "/" between its elements) joined with the
// platform's separator throughout, as the engine's platform joins give them.
inline std::string JoinNative(const std::string& folder, const std::string& relative) {
  std::string out = folder + platform::kPathSeparator;
  for (const char c : relative) out.push_back(c == '/' ? platform::kPathSeparator : c);
  return out;
}

// Sets the umask for one scope, so that new files get the modes a test expects whatever the
// caller's umask; nothing on Windows, which has none.
class ScopedUmask {
 public:
#ifndef _WIN32
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
#else
  explicit ScopedUmask(int) {}
#endif
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

#ifndef _WIN32
 private:
  mode_t old_;
#endif
};

// A path as it is written inside a JSON string: Windows paths carry backslashes.
inline std::string JsonPathText(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Sets the permission bits of the file at `path` as chmod does, following a link; on Windows the
// owner's write bit sets or clears the read-only attribute. False on failure.
inline bool SetModeBits(const std::string& path, std::intptr_t mode) {
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode & 07777),
                               std::filesystem::perm_options::replace, ec);
  return !ec;
}

// Deletes the tree at `path` as std::filesystem::remove_all does (throwing on failure). Windows
// deletes no read-only file, so there every file in it is made writable first.
inline void RemoveTree(const std::filesystem::path& path) {
  if (kWindows) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path);
}

// The bits that a file given `mode` reports: `mode` itself; on Windows 0444, plus 0222 unless the
// owner's write bit is clear (the file is read-only).
constexpr std::intptr_t ModeAsSeen(std::intptr_t mode) {
  if (kWindows) return (mode & 0200) != 0 ? 0666 : 0444;
  return mode;
}

}  // namespace lxu::testing
