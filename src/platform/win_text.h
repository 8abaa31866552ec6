// Text at the Win32 seam, for the *_win.cpp files only: the program's UTF-8 to and from the UTF-16
// of the W calls, and error texts from system error codes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu::platform {

// Invalid sequences become U+FFFD rather than failing: a name that cannot be converted names
// nothing on the system either, and the call that uses it reports that.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's text for a GetLastError() code (a DWORD), without the trailing period and line end.
std::string SystemMessage(unsigned long code);

// True for the codes that another process's hold on a file gives (the in-use kind).
bool IsInUseCode(unsigned long code);

// "<op> <path>: <reason>"; a missing entry or path component carries the not-found kind, a file
// held by another process the in-use kind.
Error PathError(std::string_view op, const std::string& path, unsigned long code);
// "<op>: <reason>", for calls on handles.
Error CallError(std::string_view op, unsigned long code);

}  // namespace lxu::platform
