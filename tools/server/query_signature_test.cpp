/*
 * Checks query decoding, parsing, signature comparison and the time window with tables of inputs,
 * without a server or the real clock. The signature test signs with CalcSign(), the function the
 * checked code calls too, so it shows which changes are refused and not that the algorithm itself
 * is right.
 */
#include "server/query_signature.h"

#include <gtest/gtest.h>

#include "utils/network.h"

namespace lxu::server {
namespace {

TEST(QuerySignature, PercentDecoding) {
  // Both cases of hexadecimal digits, cut and invalid escapes, and a decoded zero byte. That last
  // text needs its explicit length 3, as a plain literal would end at the zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"C%2B%2b", "C++"},
      {"C++", "C++"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%2e%2E", ".."},
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(QuerySignature, ParsesQueries) {
  // One query for several rules: "&&" leaves an empty piece that is skipped, "flag" has no "=",
  // the second appName loses to the first, and "%6Dac" shows that names are decoded as well.
  const auto parameters =
      ParseQuery("appName=My%20App&version=1.0.0.1&&flag&x=1=2&appName=second&%6Dac=");
  const std::map<std::string, std::string> expected = {
      {"appName", "My App"}, {"version", "1.0.0.1"}, {"flag", ""}, {"x", "1=2"}, {"mac", ""}};
  EXPECT_EQ(parameters, expected);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(QuerySignature, AcceptsExactlyTheUpdatersSignature) {
  // Any text will do as the key, as long as signing and checking use the same one.
  const std::string key = "TEST-KEY-01";
  // product + mac + timestamp + version + key, as the updater computes it.
  const std::string sign = CalcSign(
      key,
      {{"appName", "app"}, {"mac", "m"}, {"timestamp", "1700000000000"}, {"version", "1.0.0.1"}});
  std::map<std::string, std::string> query = {{"appName", "app"},
                                              {"mac", "m"},
                                              {"timestamp", "1700000000000"},
                                              {"version", "1.0.0.1"},
                                              {"sign", sign}};
  EXPECT_TRUE(SignatureMatches(query, key));

  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> change;
    std::string key;
  };
  // Each case departs from the accepted query in one respect. An added parameter is refused
  // because everything except "sign" is signed, so an unknown name cannot slip in unnoticed.
  const std::vector<Case> refused = {
      {"other key", [](auto&) {}, "OTHER-KEY-1"},
      {"no sign", [](auto& q) { q.erase("sign"); }, key},
      {"changed version", [](auto& q) { q["version"] = "1.0.0.2"; }, key},
      {"dropped mac", [](auto& q) { q.erase("mac"); }, key},
      {"added parameter", [](auto& q) { q["extra"] = "1"; }, key},
      {"upper-case sign",
       [](auto& q) {
         // The comparison is exact, so the same hexadecimal digits in the other case do not count.
         for (auto& c : q["sign"]) c = static_cast<char>(std::toupper(c));
       },
       key},
      {"truncated sign", [](auto& q) { q["sign"].pop_back(); }, key},
      {"empty sign", [](auto& q) { q["sign"] = ""; }, key},
  };
  for (const auto& c : refused) {
    // A fresh copy for each case, so that one change does not carry over and hide the effect of
    // the next.
    auto changed = query;
    c.change(changed);
    EXPECT_FALSE(SignatureMatches(changed, c.key)) << c.what;
  }
}

TEST(QuerySignature, TimestampMustBeNearTheServersClock) {
  // A fixed time makes the edges exact to the millisecond.
  const std::chrono::system_clock::time_point now{std::chrono::milliseconds(1700000000000)};
  const std::chrono::seconds window(300);
  // The window of 300 seconds is 300000 ms, so each edge is paired with a value one millisecond
  // beyond it. The texts with a sign, a space, a point or a unit check that the whole value must
  // be digits, not just its beginning.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1700000000000", true},
      {"1700000300000", true},   // the window's later edge
      {"1699999700000", true},   // its earlier edge
      {"01700000000000", true},  // leading zeros are still the same number
      {"1700000300001", false},
      {"1699999699999", false},
      {"0", false},
      {"99999999999999999999", false},  // beyond 64 bits
      {"", false},
      {"-1700000000000", false},
      {"+1700000000000", false},
      {" 1700000000000", false},
      {"1700000000000 ", false},
      {"1700000000000.5", false},
      {"1700000000s", false},
  };
  for (const auto& [timestamp, accepted] : cases) {
    EXPECT_EQ(TimestampWithinWindow({{"timestamp", timestamp}}, now, window), accepted)
        << "[" << timestamp << "]";
  }
  // A good value under another name does not help: the parameter itself is missing.
  EXPECT_FALSE(TimestampWithinWindow({{"appName", "1700000000000"}}, now, window));
}

}  // namespace
}  // namespace lxu::server
