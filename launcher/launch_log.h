// The launcher's log: plain lines on standard error, each opened by the local date and time
// ("YYYY/MM/DD HH:MM:SS "). Single-threaded, like the launcher itself.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace launcher {

// The line as written: prefix, message, and a line end unless the message already has one.
std::string FormatLogLine(std::time_t when, std::string_view message);

// Writes one line to standard error.
void LogLine(std::string_view message);

// Writes one line and ends the process at once with status 1.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace launcher
