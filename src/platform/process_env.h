// The process's own environment, as the libraries it loads read it (getenv on POSIX, the Win32
// environment block on Windows, which is what gRPC reads there).
#pragma once

#include <optional>
#include <string>

namespace lxu::platform {

// The value of `name` (UTF-8), or nothing when the environment does not have it.
std::optional<std::string> GetEnv(const char* name);

// Sets `name` to `value` unless the environment already has `name` (whatever its value): an
// explicit setting of the user's wins. Children started later inherit it.
void SetEnvUnlessSet(const char* name, const char* value);

}  // namespace lxu::platform
