#include "utils/path.h"

#include <array>

#include "platform/system_paths.h"
#include "utils/directory_wrapper.h"

namespace lxu {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsEitherSeparator(char c) { return c == '/' || c == '\\'; }

// Windows opens the device for these names in any folder, whatever extension follows and with
// spaces before the extension ignored ("nul .txt" is NUL).
bool ReservedDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (const std::string_view name : kNames) {
    if (EqualsIgnoringAsciiCase(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view port = stem.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(port, "COM") && !EqualsIgnoringAsciiCase(port, "LPT")) return false;
  const std::string_view number = stem.substr(3);
  // COM0 and LPT0 are documented as reserved as well; refusing them costs nothing.
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  // Superscript one, two and three in UTF-8 count as the digits.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool WindowsUnsafeElement(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return false;
  // A drive ("C:") or an alternate data stream ("name:stream", "file::$DATA").
  if (element.find(':') != std::string_view::npos) return true;
  if (element.back() == '.' || element.back() == ' ') return true;
  return ReservedDeviceName(element);
}

}  // namespace

std::string BuildLogPathUnder(const std::string& base, const std::string& product) {
  using directory_wrapper::Join;
  return Join(Join(Join(base, product), "logs"), "update.log");
}

std::string BuildLogPath(const std::string& product) {
  auto app_data = directory_wrapper::GetAppDataPath();
  const std::string base = app_data.ok() ? app_data.value : directory_wrapper::GetExecuteDir();
  return BuildLogPathUnder(base, product);
}

bool WindowsUnsafeRelative(std::string_view relative) {
  // Rooted, UNC ("\\server\share") and device ("\\?\", "\\.\") names all start at a separator.
  if (!relative.empty() && IsEitherSeparator(relative.front())) return true;
  while (!relative.empty()) {
    std::size_t end = 0;
    while (end < relative.size() && !IsEitherSeparator(relative[end])) ++end;
    if (WindowsUnsafeElement(relative.substr(0, end))) return true;
    relative.remove_prefix(end == relative.size() ? end : end + 1);
  }
  return false;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool SamePathText(std::string_view a, std::string_view b) {
  if constexpr (platform::kPathSeparator == '\\') return EqualsIgnoringAsciiCase(a, b);
  return a == b;
}

}  // namespace lxu
