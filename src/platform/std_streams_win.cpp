#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "platform/std_streams.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

bool Usable(HANDLE handle) {
  // -2 is the C runtime's mark for a stream with no handle behind it.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      handle == reinterpret_cast<HANDLE>(std::intptr_t{-2}))
    return false;
  // A handle that was closed, or never was one, has no type; a real one may have an unknown type
  // with no error.
  SetLastError(ERROR_SUCCESS);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == ERROR_SUCCESS;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// A console takes text in its own code page; UTF-16 through WriteConsoleW shows every character
// whatever that page is, and leaves the console's settings alone. (Older consoles also report a
// byte count for UTF-8 through WriteFile that is not one, which would make the loop write again.)
Error WriteConsoleText(HANDLE console, std::string_view data) {
  std::wstring text = Widen(data);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    // The console takes a limited amount per call.
    const DWORD want = static_cast<DWORD>(rest.size() > 8192 ? 8192 : rest.size());
    DWORD wrote = 0;
    if (!WriteConsoleW(console, rest.data(), want, &wrote, nullptr))
      return CallError("write stdout", GetLastError());
    if (wrote == 0) return Error("write stdout: the console took nothing");
    rest.remove_prefix(wrote);
  }
  return {};
}

}  // namespace

void PrepareStdStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (Usable(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) continue;
    // The null device stands in for a missing stream (no console, or a handle already closed), so
    // that no file opened later takes this number. Nothing like SIGPIPE exists here: a write to a
    // pipe whose reader is gone fails by itself.
    HANDLE null_device =
        CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) continue;
    const int null_fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(null_device),
                                        (fd == 0 ? _O_RDONLY : 0) | _O_BINARY);
    if (null_fd < 0) {
      CloseHandle(null_device);
      continue;
    }
    if (null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
  }
}

Error WriteStdout(std::string_view data) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!Usable(out)) return CallError("write stdout", ERROR_INVALID_HANDLE);
  if (IsConsole(out)) return WriteConsoleText(out, data);
  while (!data.empty()) {
    constexpr std::size_t kMaxIo = std::size_t{1} << 30;
    const DWORD want = static_cast<DWORD>(data.size() > kMaxIo ? kMaxIo : data.size());
    DWORD wrote = 0;
    if (!WriteFile(out, data.data(), want, &wrote, nullptr))
      return CallError("write stdout", GetLastError());
    data.remove_prefix(wrote);
  }
  return {};
}

StdinRead ReadStdin(char* buffer, std::size_t size) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!Usable(in)) return {0, false, CallError("read stdin", ERROR_INVALID_HANDLE)};
  constexpr std::size_t kMaxIo = std::size_t{1} << 30;
  const DWORD want = static_cast<DWORD>(size > kMaxIo ? kMaxIo : size);
  DWORD got = 0;
  if (!ReadFile(in, buffer, want, &got, nullptr)) {
    const DWORD code = GetLastError();
    // The writer of a pipe has gone: the input has ended.
    if (code == ERROR_BROKEN_PIPE) return {0, true, {}};
    return {0, false, CallError("read stdin", code)};
  }
  if (got == 0) return {0, true, {}};
  return {static_cast<std::size_t>(got), false, {}};
}

}  // namespace lxu::platform
