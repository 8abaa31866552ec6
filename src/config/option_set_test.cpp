/*
 * Runs one table of number spellings through both widths of ParseWord, then through an integer
 * option of OptionSet in this build's width. Each row states the expected value or error for
 * either width, so the 32-bit rules are checked on a 64-bit build too. The second test shows that
 * Parse stores the same value or wraps the same error in its message.
 */
#include "config/option_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace lxu {
namespace {

// A value the word holds, or the error that refuses it.
struct Outcome {
  // Empty means the text is refused. A plain 0 could not say so, because ParseWord also gives 0
  // beside an error.
  std::optional<std::int64_t> value;
  const char* error = "";
};

constexpr const char* kRange = "value out of range";
constexpr const char* kSyntax = "parse error";

Outcome Ok(std::int64_t value) { return {value, ""}; }
Outcome Refused(const char* error) { return {std::nullopt, error}; }

// The edges of the 32-bit word (the Windows build's) next to the 64-bit one (Linux), written the
// ways a command line may spell them.
struct WordCase {
  std::string text;
  Outcome word32;
  Outcome word64;
};

// The rows sit on either side of 2^31 = 2147483648 in several bases: 020000000000 is 2*8^10,
// exactly that number, so it is too large for 32 bits unless negative.
const WordCase kWordCases[] = {
    {"2147483647", Ok(2147483647), Ok(2147483647)},
    {"2147483648", Refused(kRange), Ok(2147483648)},
    {"-2147483648", Ok(-2147483648LL), Ok(-2147483648LL)},
    {"-2147483649", Refused(kRange), Ok(-2147483649LL)},
    {"+2147483647", Ok(2147483647), Ok(2147483647)},
    {"0x7fffffff", Ok(2147483647), Ok(2147483647)},
    {"0x80000000", Refused(kRange), Ok(2147483648)},
    {"-0x80000000", Ok(-2147483648LL), Ok(-2147483648LL)},
    {"-0x80000001", Refused(kRange), Ok(-2147483649LL)},
    {"0o17777777777", Ok(2147483647), Ok(2147483647)},
    {"020000000000", Refused(kRange), Ok(2147483648)},
    {"0b1111111111111111111111111111111", Ok(2147483647), Ok(2147483647)},
    {"0b10000000000000000000000000000000", Refused(kRange), Ok(2147483648)},
    {"2_147_483_648", Refused(kRange), Ok(2147483648)},
    {"0xffffffff", Refused(kRange), Ok(4294967295)},
    // Within the unsigned 32-bit word the bad digit is seen; past it the range is refused first.
    {"4294967295x", Refused(kSyntax), Refused(kSyntax)},
    {"4294967296x", Refused(kRange), Refused(kSyntax)},
    {"9223372036854775807", Refused(kRange), Ok(9223372036854775807LL)},
    {"-9223372036854775808", Refused(kRange), Ok(std::numeric_limits<std::int64_t>::min())},
    {"9223372036854775808", Refused(kRange), Refused(kRange)},
};

template <class Word>
void ExpectParsed(const std::string& text, const Outcome& want) {
  const Result<Word> got = ParseWord<Word>(text);
  if (want.value) {
    EXPECT_TRUE(got.ok()) << got.err.ToString();
    EXPECT_EQ(got.value, *want.value);
  } else {
    EXPECT_EQ(got.err.ToString(), want.error);
    EXPECT_EQ(got.value, 0);
  }
}

TEST(ParseWordTest, EdgesOfBothWordWidths) {
  for (const WordCase& c : kWordCases) {
    // Failures are raised inside the shared helper, so the traces are what names the row and the
    // width.
    SCOPED_TRACE("'" + c.text + "'");
    {
      SCOPED_TRACE("32-bit word");
      ExpectParsed<std::int32_t>(c.text, c.word32);
    }
    {
      SCOPED_TRACE("64-bit word");
      ExpectParsed<std::int64_t>(c.text, c.word64);
    }
  }
}

TEST(ParseWordTest, SaveCountFlagFollowsThisBuildsWord) {
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE("'" + c.text + "'");
    const Outcome& want = sizeof(std::intptr_t) == 4 ? c.word32 : c.word64;
    std::intptr_t save_count = 0;
    // A fresh option set and target for each row keep a value stored by one row from passing for
    // the result of the next.
    OptionSet options("LxUpdater");
    options.AddInt("save-count", "", &save_count);
    // The number is a separate argument, so the negative rows also show that a leading dash does
    // not turn a value into an option.
    const ParseOutcome outcome = options.Parse({"-save-count", c.text});
    if (want.value) {
      EXPECT_EQ(outcome.status, ParseStatus::kOk) << outcome.message;
      EXPECT_EQ(save_count, *want.value);
    } else {
      EXPECT_EQ(outcome.status, ParseStatus::kBad);
      EXPECT_EQ(outcome.message,
                "invalid value \"" + c.text + "\" for flag -save-count: " + want.error);
    }
  }
}

}  // namespace
}  // namespace lxu
