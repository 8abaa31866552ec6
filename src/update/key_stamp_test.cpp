/*
 * Covers the key block from encoding to the keys a program ends up with. Good blocks come from
 * EncodeKeyStamp or from the test program itself, whose own block has to be unstamped for these
 * tests to hold. Damaged ones are made by changing bytes of a good block, and each must fail both
 * in DecodeKeyStamp and in ProgramKeysFrom. The remaining tests cover texts that the encoder must
 * refuse and the search for the block in a file.
 */
#include "update/key_stamp.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/release_signature.h"

namespace lxu {
namespace {

const std::string kRaw1(32, '\x01'), kRaw2(32, '\x02');
// Its bytes differ from kRaw1 and kRaw2, so a mix-up of built-in and stamped keys shows in the
// ids.
const std::vector<ReleaseKey> kBuiltIn = {
    {KeyId(std::string(32, '\x07')), std::string(32, '\x07')}};
constexpr char kBuiltInRequestKey[] = "BUILT-IN-KY";

std::string TwoKeys() { return PublicKeyText(kRaw1) + ";" + PublicKeyText(kRaw2); }

std::vector<std::string> Ids(const std::vector<ReleaseKey>& keys) {
  std::vector<std::string> ids;
  for (const auto& key : keys) ids.push_back(key.id);
  return ids;
}

TEST(KeyStamp, ProgramKeysFromEachKindOfBlock) {
  struct Case {
    const char* name;
    std::string block;
    bool stamped;
    std::vector<std::string> ids;
    std::string request_key;
  };
  // The second case stamps keys but no request key, so the result mixes the two sources: release
  // keys from the block, request key from the build.
  const Case cases[] = {
      {"unstamped", OwnKeyStampBlock(), false, Ids(kBuiltIn), kBuiltInRequestKey},
      {"stamped keys",
       EncodeKeyStamp({.stamped = true, .keys = TwoKeys(), .request_key = ""}).value,
       true,
       {KeyId(kRaw1), KeyId(kRaw2)},
       kBuiltInRequestKey},
      {"stamped keys and request key",
       EncodeKeyStamp({.stamped = true, .keys = PublicKeyText(kRaw2), .request_key = "Q9!x-KEY-01"})
           .value,
       true,
       {KeyId(kRaw2)},
       "Q9!x-KEY-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProgramKeys> keys = ProgramKeysFrom(c.block, kBuiltIn, kBuiltInRequestKey);
    ASSERT_TRUE(keys.ok()) << keys.err.ToString();
    EXPECT_EQ(keys.value.stamped, c.stamped);
    EXPECT_EQ(Ids(keys.value.release_keys), c.ids);
    EXPECT_EQ(keys.value.request_key, c.request_key);
  }
}

TEST(KeyStamp, DamagedBlockIsAnErrorNeverTheBuiltInKeys) {
  const std::string good =
      EncodeKeyStamp({.stamped = true, .keys = TwoKeys(), .request_key = "Q9!x-KEY-01"}).value;
  ASSERT_EQ(good.size(), kKeyStampSize);
  const std::size_t keys_size = TwoKeys().size();
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // Each change aims at one rule of the layout. A request key length of 0 leaves 11 nonzero bytes
  // behind the new end, and a keys length one too short leaves the request key's last byte there.
  // Setting byte 27 to 0x10 makes the keys at least 4096 bytes long, which cannot fit after the
  // header.
  const Case cases[] = {
      {"wrong size", [](std::string& b) { b.pop_back(); }},
      {"marker", [](std::string& b) { b[3] ^= 0x20; }},
      {"layout version", [](std::string& b) { b[24] = 2; }},
      {"flag neither 0 nor 1", [](std::string& b) { b[25] = 2; }},
      {"flag cleared, keys left", [](std::string& b) { b[25] = 0; }},
      {"reserved byte", [](std::string& b) { b[30] = 1; }},
      {"keys length too short", [](std::string& b) { b[26] = static_cast<char>(b[26] - 1); }},
      {"keys length past the block", [](std::string& b) { b[27] = 0x10; }},
      {"keys length zero", [](std::string& b) { b[26] = b[27] = 0; }},
      {"request key length", [](std::string& b) { b[28] = 5; }},
      {"request key length zero", [](std::string& b) { b[28] = 0; }},
      {"byte after the texts", [](std::string& b) { b[kKeyStampSize - 1] = 'x'; }},
      {"key text altered",
       [keys_size](std::string& b) { b[kKeyStampHeaderSize + keys_size - 3] ^= 1; }},
      {"unprintable request key",
       [keys_size](std::string& b) { b[kKeyStampHeaderSize + keys_size] = '\t'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = good;
    c.damage(block);
    EXPECT_FALSE(DecodeKeyStamp(block).ok());
    Result<ProgramKeys> keys = ProgramKeysFrom(block, kBuiltIn, kBuiltInRequestKey);
    EXPECT_FALSE(keys.ok());
    // Even a caller that overlooks the error finds no key in the value, least of all a built-in
    // one.
    EXPECT_TRUE(keys.value.release_keys.empty());
  }
  std::string unstamped_but_filled = OwnKeyStampBlock();
  // Byte 40 lies in the text area, behind the 32-byte header. The flag is still 0, so only the
  // rule that an unstamped block is zero from byte 26 on can catch it.
  unstamped_but_filled[40] = 'k';
  EXPECT_FALSE(DecodeKeyStamp(unstamped_but_filled).ok());
}

TEST(KeyStamp, EncodingRefusesWhatTheProgramCouldNotUse) {
  // "with space!" is exactly 11 characters long, so it passes the length check and fails on the
  // space alone.
  const struct {
    const char* name;
    KeyStamp stamp;
  } cases[] = {
      {"no keys", {.stamped = true, .keys = "", .request_key = ""}},
      {"malformed key", {.stamped = true, .keys = "0123456789abcdef:AAAA", .request_key = ""}},
      {"request key too short", {.stamped = true, .keys = TwoKeys(), .request_key = "short"}},
      {"request key with a space",
       {.stamped = true, .keys = TwoKeys(), .request_key = "with space!"}},
      {"too many keys",
       {.stamped = true,
        .keys =
            [] {
              // The loop ends once the key text alone is as large as the whole block, so it cannot
              // fit beside the header.
              std::string many = PublicKeyText(kRaw1);
              const std::string one = PublicKeyText(kRaw1);
              while (many.size() < kKeyStampSize) many.append(",").append(one);
              return many;
            }(),
        .request_key = ""}},
  };
  for (const auto& c : cases) EXPECT_FALSE(EncodeKeyStamp(c.stamp).ok()) << c.name;
}

TEST(KeyStamp, FindsExactlyOneBlockInAFile) {
  const std::string block = OwnKeyStampBlock();
  const std::string before(1000, 'a'), after(50, 'z');
  // The filler holds no "@", so it can neither contain nor complete a marker. The 1000 bytes in
  // front make the expected offset 1000.
  Result<std::size_t> one = FindKeyStamp(before + block + after);
  ASSERT_TRUE(one.ok()) << one.err.ToString();
  EXPECT_EQ(one.value, before.size());
  EXPECT_FALSE(FindKeyStamp(before + after).ok());
  EXPECT_FALSE(FindKeyStamp(before + block + after + block).ok());
  // The first 100 bytes include the whole 24-byte marker, so the marker is found and the refusal
  // comes from the missing rest of the block.
  EXPECT_FALSE(FindKeyStamp(before + block.substr(0, 100)).ok()) << "a block cut short";
}

}  // namespace
}  // namespace lxu
