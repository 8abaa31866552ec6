/*
 * Gets paths from the kernel, the user database and the environment and returns them as given,
 * without checking that they exist. The two lookups that fill a buffer double it until the answer
 * fits.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system_paths.h"

namespace lxu::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {"", Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno))};
    // readlink cuts a long target silently, so a full buffer may hold only part of it: 4096 of
    // 4096 bytes leads to another try with 8192.
    if (static_cast<size_t>(n) < buffer.size()) return {std::string(buffer.data(), static_cast<size_t>(n)), {}};
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> HomeDirectory() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return {found->pw_dir, {}};
  }
  // Also tried when the lookup itself failed; rc keeps that error for the next line.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return {home, {}};
  if (rc != 0) return {"", Error(std::string("user: lookup userid: ") + std::strerror(rc))};
  return {"", Error("user: unknown userid " + std::to_string(getuid()))};
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace lxu::platform
