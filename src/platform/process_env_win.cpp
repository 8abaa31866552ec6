#include <windows.h>

#include "platform/process_env.h"
#include "platform/win_text.h"

namespace lxu::platform {

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wide_name = Widen(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // The variable may change in between; what was read is what counts.
  if (written == 0 || written >= size) return std::string();
  value.resize(written);
  return Narrow(value);
}

void SetEnvUnlessSet(const char* name, const char* value) {
  const std::wstring wide_name = Widen(name);
  SetLastError(ERROR_SUCCESS);
  // 0 with another code than "not found" is a variable that is there but empty.
  if (GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0) != 0 ||
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return;
  }
  SetEnvironmentVariableW(wide_name.c_str(), Widen(value).c_str());
}

}  // namespace lxu::platform
