#include <windows.h>
// windows.h first: the Windows headers below need it.
#include <userenv.h>

#include <memory>
#include <string>

#include "platform/system_paths.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A long name for a path the system may give in 8.3 form (a temporary folder below a long user
// name), so that it compares equal to the same path met elsewhere; unchanged when that fails.
std::wstring LongName(std::wstring path) {
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring long_name(needed, L'\0');
  const DWORD n = GetLongPathNameW(path.c_str(), long_name.data(), needed);
  if (n == 0 || n >= needed) return path;
  long_name.resize(n);
  return long_name;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {"", CallError("GetModuleFileName", GetLastError())};
    // A full buffer means the name was cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return {Narrow(buffer), {}};
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> HomeDirectory() {
  // The profile folder the system keeps for the user, never an environment variable.
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return {"", CallError("OpenProcessToken", GetLastError())};
  }
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetUserProfileDirectoryW(raw, nullptr, &size);
  if (size == 0) return {"", CallError("GetUserProfileDirectory", GetLastError())};
  std::wstring buffer(size, L'\0');
  if (!GetUserProfileDirectoryW(raw, buffer.data(), &size)) {
    return {"", CallError("GetUserProfileDirectory", GetLastError())};
  }
  buffer.resize(buffer.find(L'\0'));
  if (buffer.empty()) return {"", Error("GetUserProfileDirectory: the user has no profile folder")};
  return {Narrow(buffer), {}};
}

std::string TempDirectory() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n > buffer.size()) {
    buffer.assign(n, L'\0');
    n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (n == 0 || n > buffer.size()) {
    // Never seen in practice; the system's own temporary folder is what the call would fall back
    // to.
    std::wstring windows(MAX_PATH + 1, L'\0');
    const UINT w = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    if (w == 0 || w > windows.size()) return "C:\\Windows\\Temp";
    windows.resize(w);
    return Narrow(windows) + "\\Temp";
  }
  buffer.resize(n);
  // Without the trailing separator, except at a drive's root, where "C:" would name the drive's
  // current folder instead.
  while (buffer.size() > 1 && (buffer.back() == L'\\' || buffer.back() == L'/') &&
         !(buffer.size() == 3 && buffer[1] == L':')) {
    buffer.pop_back();
  }
  return Narrow(LongName(std::move(buffer)));
}

}  // namespace lxu::platform
