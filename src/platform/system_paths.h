// Where things are on this machine: the running executable, the user's home, the temporary folder.
#pragma once

#include <string>

#include "base/error.h"

namespace lxu::platform {

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

// The current user's home directory from the user database; on POSIX the HOME variable serves only
// when the database has no entry for the user. On Windows the user's profile folder.
Result<std::string> HomeDirectory();

// The system temporary folder (TMPDIR, else /tmp on POSIX; GetTempPath on Windows).
std::string TempDirectory();

// The platform's path separator.
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

}  // namespace lxu::platform
