// lxu-hold-file: keeps a file open as another program would while the updater replaces it, to test
// files in use. Usage: lxu-hold-file <milliseconds> [file]. Opens the file for reading, sharing
// reading only (no writing, no delete or rename), prints "holding <file>" (or "running" without a
// file) once it does, and lets go after the given time or when it is killed. Exits 1 when the file
// cannot be opened or the arguments are wrong.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// UTF-8, as the tests read it (the C runtime's %ls fails on letters outside its code page).
std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

struct ArgvFree {
  void operator()(wchar_t** argv) const { LocalFree(argv); }
};

}  // namespace

int main() {
  int argc = 0;
  const std::unique_ptr<wchar_t*, ArgvFree> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (argv == nullptr || argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: lxu-hold-file <milliseconds> [file]\n");
    return 1;
  }
  wchar_t* end = nullptr;
  const unsigned long milliseconds = std::wcstoul(argv.get()[1], &end, 10);
  if (end == argv.get()[1] || *end != L'\0') {
    std::fprintf(stderr, "lxu-hold-file: the time is a number of milliseconds\n");
    return 1;
  }
  Handle held;
  if (argc == 3) {
    const HANDLE handle = CreateFileW(argv.get()[2], GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "lxu-hold-file: cannot open %s (error %lu)\n",
                   Utf8(argv.get()[2]).c_str(), GetLastError());
      return 1;
    }
    held.reset(handle);
    std::printf("holding %s\n", Utf8(argv.get()[2]).c_str());
  } else {
    std::printf("running\n");
  }
  std::fflush(stdout);
  Sleep(milliseconds);
  std::printf("released\n");
  return 0;
}
