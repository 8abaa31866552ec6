/*
 * Checks which version texts count as equal, what is logged when one does not parse, and how
 * single pieces become numbers. The cases sit in tables run by loops, with inputs shown in
 * brackets on failure so that stray blanks are visible. Because the machine word differs between
 * builds, expected values are either picked by its size or checked at both explicit widths.
 */
#include "update/common/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/capture_log.h"

namespace lxu {
namespace {

using testing::CaptureLog;
using testing::LogLine;

TEST(VersionCompare, EqualityOnlyWithTheLogLines) {
  struct Case {
    std::string lhs;
    std::string rhs;
    bool equal;
    std::vector<LogLine> log;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true, {}},
      {"1.2.3.04", "1.2.3.4", true, {}},
      {"1.2.3.4", "1.2.3.5", false, {}},
      {"2.0.0.0", "1.9.9.9", false, {}},
      {"1.9.9.9", "2.0.0.0", false, {}},
      {"1..2.3", "1.0.2.3", true, {}},
      {"1.2.3.x", "1.2.3.0", true, {}},
      {"1.2.3.4 ", "1.2.3.4", false, {}},
      {"1.2.3.4 ", "1.2.3.0", true, {}},
      {"+5.-5.5.5", "0.0.5.5", true, {}},
      {"1.2.3",
       "1.2.3",
       false,
       {{Level::kError, "error parsing current version: invalid version format: 1.2.3"}}},
      {"1.2.3.4",
       "1.2.3",
       false,
       {{Level::kError, "error parsing update version: invalid version format: 1.2.3"}}},
      {"",
       "1.2.3.4",
       false,
       {{Level::kError, "error parsing current version: invalid version format: "}}},
      {"1.2.3.4.5",
       "",
       false,
       {{Level::kError, "error parsing current version: invalid version format: 1.2.3.4.5"}}},
      {"1.2.3.4",
       "1.2.3.4.",
       false,
       {{Level::kError, "error parsing update version: invalid version format: 1.2.3.4."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.lhs + "] vs [" + c.rhs + "]");
    CaptureLog log;
    EXPECT_EQ(VersionCompare(c.lhs, c.rhs), c.equal);
    // An empty `log` is a check too: a pair that parses must log nothing, even when its versions
    // differ.
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(VersionParse, PiecesAndTheMachineWord) {
  struct Case {
    std::string part;
    std::intptr_t value;
  };
  // 4294967296 is 2^32, which fits a 64-bit word but reads as 0 in a 32-bit one.
  const bool wide = sizeof(std::intptr_t) == 8;
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"123", 123},
      {"", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+5", 0},
      {"-5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"\xD9\xA3", 0},  // a non-ASCII digit
      {"2147483647", 2147483647},
      {"4294967296", wide ? static_cast<std::intptr_t>(4294967296LL) : 0},
      {std::to_string(std::numeric_limits<std::intptr_t>::max()),
       std::numeric_limits<std::intptr_t>::max()},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseVersionPart(c.part), c.value) << "[" << c.part << "]";
  }

  // "020" must give 20: a leading zero does not switch the reading to octal.
  auto parsed = parseVersion("10.020.3.4294967296");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value.Major, 10);
  EXPECT_EQ(parsed.value.Minor, 20);
  EXPECT_EQ(parsed.value.Patch, 3);
  EXPECT_EQ(parsed.value.Build, wide ? static_cast<std::intptr_t>(4294967296LL) : 0);

  // "...." splits into five empty pieces, while "1,2,3,4" has no dot and stays one piece; both
  // miss the count of four.
  for (const char* bad : {"", "1", "1.2.3", "1.2.3.4.5", "....", "1,2,3,4"}) {
    auto result = parseVersion(bad);
    EXPECT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.err.message(), std::string("invalid version format: ") + bad);
  }
  // Three dots give four empty pieces, which is the right count, so this parses as 0.0.0.0.
  EXPECT_TRUE(parseVersion("...").ok());
}

TEST(VersionParse, PiecesThatDoNotFitTheWordCountAsZero) {
  struct Case {
    std::string part;
    std::int32_t word32;  // the Windows build
    std::int64_t word64;  // Linux
  };
  // The pairs sit on both sides of each limit: 2147483647 is the largest 32-bit value and one more
  // gives 0 there, and 9223372036854775807 does the same for 64 bits.
  const Case cases[] = {
      {"2147483647", 2147483647, 2147483647},
      {"0002147483647", 2147483647, 2147483647},
      {"2147483648", 0, 2147483648},
      {"4294967295", 0, 4294967295},
      {"4294967296", 0, 4294967296},
      {"4294967297", 0, 4294967297},  // a wrapping read would give 1 in 32 bits
      {"9223372036854775807", 0, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0, 0},
      {"18446744073709551617", 0, 0},  // a wrapping read would give 1 in 64 bits
      {"-1", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseVersionPart<std::int32_t>(c.part), c.word32) << "[" << c.part << "]";
    EXPECT_EQ(parseVersionPart<std::int64_t>(c.part), c.word64) << "[" << c.part << "]";
    // The machine word of this build is one of the two.
    EXPECT_EQ(parseVersionPart(c.part), sizeof(std::intptr_t) == 4
                                            ? static_cast<std::intptr_t>(c.word32)
                                            : static_cast<std::intptr_t>(c.word64))
        << "[" << c.part << "]";
  }
}

}  // namespace
}  // namespace lxu
