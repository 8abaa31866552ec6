// The process's own environment, as the libraries it loads read it (getenv on POSIX, the Win32
// environment block on Windows, which is what gRPC reads there).
#pragma once

namespace lxu::platform {

// Sets `name` to `value` unless the environment already has `name` (whatever its value): an
// explicit setting of the user's wins. Children started later inherit it.
void SetEnvUnlessSet(const char* name, const char* value);

}  // namespace lxu::platform
