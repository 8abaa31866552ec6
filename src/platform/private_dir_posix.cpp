#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/private_dir.h"

namespace lxu::platform {

PrivateDirectoryCheck EnsurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return {Error("mkdir " + path + ": " + std::strerror(errno)), false};
  }
  // Examined without following a link: a link planted at this name by another user must not
  // redirect the packages.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {Error("lstat " + path + ": " + std::strerror(errno)), false};
  }
  if (S_ISLNK(st.st_mode)) return {Error(path + " is a symbolic link"), true};
  if (!S_ISDIR(st.st_mode)) return {Error(path + " is not a directory"), true};
  if (st.st_uid != ::geteuid()) return {Error(path + " is owned by another user"), true};
  return {};
}

Result<std::string> CreateUniquePrivateDirectory(const std::string& prefix) {
  // mkdtemp draws the six characters, creates with mode 0700 and tries other names on EEXIST.
  static_assert(kUniqueSuffixMin <= 6 && 6 <= kUniqueSuffixMax);
  const std::string pattern = prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return {"", Error("mkdtemp " + pattern + ": " + std::strerror(errno))};
  }
  return {std::string(name.data()), {}};
}

Result<std::string> CurrentUserTag() { return {std::to_string(::geteuid()), {}}; }

}  // namespace lxu::platform
