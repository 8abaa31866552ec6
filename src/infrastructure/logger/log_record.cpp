/*
 * Builds the text of one log record, a single line of JSON, from a time, a level and a message.
 * FormatRecord writes the braces and keys by hand and calls the other functions for the values, so
 * the order of its appends is the order of the keys. Only the message passes through the JSON
 * escaper, because the time and level texts hold no character that needs it.
 */
#include "infrastructure/logger/log_record.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/json.h"

namespace lxu {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the four cases, since each case returns.
  return "INFO";
}

std::string FormatRecordTime(std::chrono::system_clock::time_point time,
                             std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const auto ns_since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Shifted before it is split into fields, so the date rolls over with the hour: 06:07:09 at -7h
  // becomes 23:07:09 of the day before.
  const auto local = sys_time<nanoseconds>(ns_since_epoch + utc_offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> clock_time(local - day);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), clock_time.hours().count(),
                                clock_time.minutes().count(), clock_time.seconds().count());
  if (const auto fraction = clock_time.subseconds().count(); fraction != 0) {
    // Padded to nine digits so that leading zeros count: 120000000 ends as "12", but 1 stays
    // "000000001". The fraction is not zero here, so the loop stops at a digit.
    std::string digits = fmt::format("{:09}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const auto offset_minutes = duration_cast<minutes>(utc_offset).count();
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart: -330 minutes gives 5 and 30, hence "-05:30".
    const auto magnitude = std::abs(offset_minutes);
    out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
  }
  return out;
}

void AppendJsonText(std::string& out, std::string_view text) {
  AppendJsonString(out, text, {.escape_html = false, .replace_invalid_utf8 = true});
}

std::string FormatRecord(std::chrono::system_clock::time_point time,
                         std::chrono::seconds utc_offset, Level level, std::string_view msg) {
  std::string out;
  out.reserve(64 + msg.size());
  out += "{\"time\":\"";
  out += FormatRecordTime(time, utc_offset);
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  AppendJsonText(out, msg);
  out += "}\n";
  return out;
}

}  // namespace lxu
