#include <windows.h>

#include <memory>

#include "platform/win_text.h"

namespace lxu::platform {
namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The conversion calls count in int; longer texts go through in pieces that end on a whole
// character, so no sequence is cut in two.
constexpr std::size_t kPiece = std::size_t{1} << 28;

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    std::size_t take = utf8.size();
    if (take > kPiece) {
      take = kPiece;
      // Back up over continuation bytes to the start of a character.
      while (take > 1 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
    }
    const int in = static_cast<int>(take);
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data() + at, n);
    utf8.remove_prefix(take);
  }
  return out;
}

std::string Narrow(std::wstring_view wide) {
  std::string out;
  while (!wide.empty()) {
    std::size_t take = wide.size();
    if (take > kPiece) {
      take = kPiece;
      // Keep a surrogate pair together.
      if (wide[take] >= 0xDC00 && wide[take] <= 0xDFFF) --take;
    }
    const int in = static_cast<int>(take);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, out.data() + at, n, nullptr, nullptr);
    wide.remove_prefix(take);
  }
  return out;
}

std::string SystemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::unique_ptr<void, LocalFreer> owner(text);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::wstring_view message(text, n);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  return Narrow(message);
}

bool IsInUseCode(unsigned long code) {
  // "Access is denied" is also what deleting or renaming over a file that another process has
  // mapped, or that is pending deletion, reports: a scanner's hold looks like this too.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

Error PathError(std::string_view op, const std::string& path, unsigned long code) {
  std::string message = std::string(op) + " " + path + ": " + SystemMessage(code);
  // ERROR_DIRECTORY is the system's "not a directory", a file where a folder was expected.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
    return Error::NotFound(std::move(message));
  }
  if (IsInUseCode(code)) return Error(Error::Kind::kInUse, std::move(message));
  return Error(std::move(message));
}

Error CallError(std::string_view op, unsigned long code) {
  return Error(std::string(op) + ": " + SystemMessage(code));
}

}  // namespace lxu::platform
