// Path rules that are plain text: where the log file lives, and which names below a folder Windows
// would read as leaving that folder or as another name for something in it.
#pragma once

#include <string>
#include <string_view>

namespace lxu {

// The log file below `base`: base/product/logs/update.log, an empty product dropped
// (base/logs/update.log), the result cleaned with the platform's rules.
std::string BuildLogPathUnder(const std::string& base, const std::string& product);

// BuildLogPathUnder(GetAppDataPath(), product), with GetExecuteDir() as the base when the
// application-data folder cannot be determined.
std::string BuildLogPath(const std::string& product);

// True when `relative`, a name meant to lie below a folder and split at both "/" and "\", holds
// anything Windows reads as leaving the folder or as another name for a file in it: a rooted name
// ("\x", "/x", which covers UNC and device paths such as "\\server\share" and "\\?\C:\x"), a drive
// ("C:x", "c:"), a stream ("name:stream"; any ":" at all), a reserved device name as an element
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM and LPT with a superscript 1-3, CONIN$, CONOUT$; any
// case, with or without an extension, "bin/aux" included), or an element ending in "." or " "
// (Windows strips those, so "a." is "a"). "." and ".." elements are left to path cleaning; an
// empty name is not unsafe. The same answer on every build; only the Windows build acts on it.
bool WindowsUnsafeRelative(std::string_view relative);

// True when `a` and `b` are equal with ASCII letters compared without regard to case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True when two path texts name the same place as far as text tells: byte for byte, and in the
// Windows build without regard to ASCII case (NTFS names are case-insensitive; a path differing
// only in the case of other letters is refused, never let through).
bool SamePathText(std::string_view a, std::string_view b);

}  // namespace lxu
