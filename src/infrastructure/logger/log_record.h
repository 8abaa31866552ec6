// One log record as written to standard output and to the log file: a JSON object with "time",
// "level" and "msg" in this order, then a line feed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace lxu {

// "INFO", "WARN", "ERROR" (and "DEBUG").
std::string_view LevelName(Level level);

// RFC 3339 with the fraction of the second up to nanoseconds, trailing zeros (and a bare point)
// dropped, and the offset, or "Z" when the offset is zero: 2024-03-05T14:07:09.1234567+08:00.
// `time` is shown in the zone whose offset from UTC is `utc_offset`.
std::string FormatRecordTime(std::chrono::system_clock::time_point time,
                             std::chrono::seconds utc_offset);

// Appends `text` as a JSON string: quote, backslash and control characters escaped (\n, \r, \t,
// else \u00XX), U+2028 and U+2029 escaped, bytes that are not UTF-8 written as \ufffd; <, > and &
// kept as they are.
void AppendJsonText(std::string& out, std::string_view text);

// The whole line: {"time":"…","level":"…","msg":"…"}\n
std::string FormatRecord(std::chrono::system_clock::time_point time,
                         std::chrono::seconds utc_offset, Level level, std::string_view msg);

}  // namespace lxu
