#include <windows.h>

#include "platform/process_env.h"
#include "platform/win_text.h"

namespace lxu::platform {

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
