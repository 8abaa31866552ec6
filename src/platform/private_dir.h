// A folder at a fixed, guessable name inside a folder every user can write to (the download
// staging folder): made private on creation, and refused when someone else could have planted it;
// and, for when every guessable name is taken, one made at a random name.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace lxu::platform {

struct PrivateDirectoryCheck {
  // Empty: the folder is there, a directory of this user's own.
  Error err;
  // The name is taken: something that is not this user's own directory (a link, a file, another
  // user's folder) is at it. False when the system call itself failed.
  bool taken = false;
};

// Creates `path` with mode 0700 (before the umask) when nothing is there; its parents are expected
// to exist. Then requires the entry to be a directory, not a symbolic link, owned by the effective
// user. Failure: an error naming the path and the reason; nothing is changed on an existing entry.
// On Windows the new folder admits only the user and the system, any reparse point (link or
// junction) is refused, and the owner may also be the one the process gives what it creates (the
// Administrators group for an elevated process).
PrivateDirectoryCheck EnsurePrivateDirectory(const std::string& path);

// Creates a new folder whose name nobody could take first: `prefix` (a path whose folder exists)
// followed by random letters and digits (kUniqueSuffixMin to kUniqueSuffixMax of them), made in
// one step that fails when anything is already at the name, admitting only this user (mode 0700;
// on Windows the same access list as EnsurePrivateDirectory's). A name that turns out taken is
// given up for another, a bounded number of times. Returns the folder's path; failure: an error
// naming the prefix and the reason, and nothing made.
Result<std::string> CreateUniquePrivateDirectory(const std::string& prefix);
inline constexpr std::size_t kUniqueSuffixMin = 6;
inline constexpr std::size_t kUniqueSuffixMax = 16;

// A text that names the effective user and is safe in a file name: the user id in decimal on
// POSIX, the user's SID (S-1-5-...) on Windows.
Result<std::string> CurrentUserTag();

}  // namespace lxu::platform
