#include "utils/network.h"

#include <gtest/gtest.h>

#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using hash_wrapper::GetStringMd5;

TEST(CalcSign, ValuesInByteOrderOfTheNamesThenTheKey) {
  struct Case {
    std::map<std::string, std::string> parameters;
    std::string key;
    std::string signed_text;
  };
  const Case cases[] = {
      {{{"appName", "prod"},
        {"version", "1.0.0.1"},
        {"timestamp", "1700000000000"},
        {"mac", "aa:bb"}},
       "LXU-DEV-KEY",
       "prodaa:bb17000000000001.0.0.1LXU-DEV-KEY"},
      // No mac: product, timestamp and version only.
      {{{"appName", "prod"}, {"version", "1.0.0.1"}, {"timestamp", "1700000000000"}},
       "K",
       "prod17000000000001.0.0.1K"},
      // An empty product still takes part (as nothing).
      {{{"appName", ""}, {"version", "2"}, {"timestamp", "1"}}, "K", "12K"},
      // Upper case sorts before lower case.
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, "", "231"},
      // Plain values, whatever their characters.
      {{{"appName", "a&b c"}, {"version", "\xC3\xA9"}}, "K", "a&b c\xC3\xA9K"},
      {{}, "K", "K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcSign(c.key, c.parameters), GetStringMd5(c.signed_text)) << c.signed_text;
  }
  // The text form: the MD5 of "abc", lowercase hexadecimal.
  EXPECT_EQ(CalcSign("c", {{"x", "a"}, {"y", "b"}}), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(PercentEncode, OnlyUnreservedCharactersStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b", "a%26b"},
      {"#?=", "%23%3F%3D"},
      {"a b", "a%20b"},
      {"+%/:", "%2B%25%2F%3A"},
      {"\xC3\xA9", "%C3%A9"},
      {"\t\n", "%09%0A"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(PercentEncode(plain), encoded) << plain;
}

}  // namespace
}  // namespace lxu
