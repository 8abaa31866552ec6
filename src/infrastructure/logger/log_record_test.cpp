/*
 * Compares formatted log records with exact expected texts. The instants and offsets are fixed, so
 * neither the system clock nor the local zone can change a result. Time format and message
 * escaping run through tables of cases, and the last test checks the assembled line with its key
 * order and closing line feed.
 */
#include "infrastructure/logger/log_record.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lxu {
namespace {

using namespace std::chrono;

// 2024-03-05T06:07:09Z plus `ns` nanoseconds.
system_clock::time_point At(std::int64_t ns) {
  // The explicit cast is needed where the system clock ticks more coarsely than a nanosecond, as
  // that conversion is not implicit.
  return system_clock::time_point(duration_cast<system_clock::duration>(
      sys_days(2024y / March / 5).time_since_epoch() + 6h + 7min + 9s + nanoseconds(ns)));
}

TEST(LogRecordTest, TimeFormat) {
  struct Case {
    std::int64_t ns;
    seconds offset;
    const char* want;
  };
  const Case cases[] = {
      {0, 0s, "2024-03-05T06:07:09Z"},
      {123456700, 8h, "2024-03-05T14:07:09.1234567+08:00"},
      {500000000, 0s, "2024-03-05T06:07:09.5Z"},
      {1, 0s, "2024-03-05T06:07:09.000000001Z"},
      {120000000, -(5h + 30min), "2024-03-05T00:37:09.12-05:30"},
      // The offset moves the date too.
      {0, -7h, "2024-03-04T23:07:09-07:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecordTime(At(c.ns), c.offset), c.want) << c.ns << " " << c.offset.count();
  }
}

TEST(LogRecordTest, MessageEscaping) {
  struct Case {
    // A view with its own length, so that a case can hold a NUL byte, as the five-byte control
    // character case does.
    std::string_view msg;
    const char* want;
  };
  const Case cases[] = {
      {"say \"hi\"\nbye", R"("say \"hi\"\nbye")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"C:\\temp\tx\r", R"("C:\\temp\tx\r")"},
      {std::string_view("\x01\x08\x0c\x1f\x00", 5), R"("\u0001\u0008\u000c\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"产品 更新地址", "\"产品 更新地址\""},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      // Bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong form.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe4\xba", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonText(out, c.msg);
    EXPECT_EQ(out, c.want) << c.msg;
  }
}

TEST(LogRecordTest, WholeLine) {
  EXPECT_EQ(FormatRecord(At(0), 0s, Level::kInfo, "update start"),
            "{\"time\":\"2024-03-05T06:07:09Z\",\"level\":\"INFO\",\"msg\":\"update start\"}\n");
  // 10 ns is padded to 000000010 and then loses its last zero.
  EXPECT_EQ(FormatRecord(At(10), 1h, Level::kWarn, "a \"b\""),
            "{\"time\":\"2024-03-05T07:07:09.00000001+01:00\",\"level\":\"WARN\",\"msg\":\"a "
            "\\\"b\\\"\"}\n");
  EXPECT_EQ(
      FormatRecord(At(0), 0s, Level::kError, "keep alive fail"),
      "{\"time\":\"2024-03-05T06:07:09Z\",\"level\":\"ERROR\",\"msg\":\"keep alive fail\"}\n");
}

}  // namespace
}  // namespace lxu
