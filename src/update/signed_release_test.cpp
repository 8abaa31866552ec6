#include "update/signed_release.h"

#include <gtest/gtest.h>

#include "model/release_signature.h"

namespace lxu {
namespace {

TEST(ParseReleaseKeys, TakesOnlyKeysUnderTheirOwnIds) {
  const std::string raw1(32, '\x01'), raw2(32, '\x02');
  const std::string one = PublicKeyText(raw1), two = PublicKeyText(raw2);
  Result<std::vector<ReleaseKey>> both = ParseReleaseKeys(one + ";" + two);
  ASSERT_TRUE(both.ok()) << both.err.ToString();
  ASSERT_EQ(both.value.size(), 2u);
  EXPECT_EQ(both.value[1].id, KeyId(raw2));
  EXPECT_EQ(both.value[1].raw, raw2);
  EXPECT_EQ(ParseReleaseKeys(one + "," + two).value.size(), 2u);
  EXPECT_TRUE(ParseReleaseKeys("").value.empty());

  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"another key's id", KeyId(raw2) + one.substr(one.find(':'))},
      {"no id", one.substr(one.find(':') + 1)},
      {"a key of 31 bytes", KeyId(raw1) + ":" + Base64(std::string(31, '\x01'))},
      {"not base64", KeyId(raw1) + ":" + std::string(44, '*')},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseReleaseKeys(c.text).ok()) << c.name;
}

TEST(SignatureAddress, SigAfterThePathBeforeTheQuery) {
  EXPECT_EQ(SignatureAddress("http://127.0.0.1:8080/update?appName=a&sign=b"),
            "http://127.0.0.1:8080/update.sig?appName=a&sign=b");
  EXPECT_EQ(SignatureAddress("http://h/api/update"), "http://h/api/update.sig");
}

}  // namespace
}  // namespace lxu
