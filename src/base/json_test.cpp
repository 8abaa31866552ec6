/*
 * Drives the JSON encoder and decoder through small records whose key tables stand beside them, so
 * that a decoding rule is pinned by an input and the record or error it must give. Tables of cases
 * go through Deserialize, and one helper repeats the width checks for a 32-bit and a 64-bit field.
 * Encoding is compared with exact text, then checked by decoding what was encoded. The tests share
 * only types and constants, so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace lxu {
namespace {

// The gap between 0 and 2 tells the number from the position: kBlue has to travel as 2, where its
// position would give 1.
enum class Color : int { kRed = 0, kBlue = 2 };

struct Item {
  std::string Name{};
  std::intptr_t Size = 0;
};
constexpr auto JsonFieldsOf(std::type_identity<Item>) {
  return std::tuple{JsonField{"name", &Item::Name}, JsonField{"size", &Item::Size}};
}

// The keys of Upper and Lower differ only in case, which separates an exact match from the
// fallback. The type must stay an aggregate, because the cases use designated initialisers, and
// those must follow the order of declaration.
struct Record {
  std::string Upper{};  // key "Key"
  std::string Lower{};  // key "key"
  std::intptr_t Size = 0;
  bool Flag = false;
  Color Shade = Color::kRed;
  std::vector<Item> Items{};
  Item Inner{};
};
// The order decides both the encoded text and the fallback: "KEY" equals neither key exactly, so
// the first that matches without case, "Key", takes it. Swapping the first two entries would send
// it to Lower.
constexpr auto JsonFieldsOf(std::type_identity<Record>) {
  return std::tuple{JsonField{"Key", &Record::Upper},   JsonField{"key", &Record::Lower},
                    JsonField{"size", &Record::Size},   JsonField{"flag", &Record::Flag},
                    JsonField{"shade", &Record::Shade}, JsonField{"items", &Record::Items},
                    JsonField{"inner", &Record::Inner}};
}

// A manifest entry's size as each build holds it: 32 bits on Windows, 64 on Linux.
struct Size32 {
  std::int32_t ZipSize = 0;
};
constexpr auto JsonFieldsOf(std::type_identity<Size32>) {
  return std::tuple{JsonField{"zipsize", &Size32::ZipSize}};
}
struct Size64 {
  std::int64_t ZipSize = 0;
};
constexpr auto JsonFieldsOf(std::type_identity<Size64>) {
  return std::tuple{JsonField{"zipsize", &Size64::ZipSize}};
}

// With no fields the encoder's loop over the tuple adds nothing between the braces, which gives
// {}.
struct Nothing {};
constexpr auto JsonFieldsOf(std::type_identity<Nothing>) { return std::tuple{}; }

constexpr std::string_view kPrefix = "failed to deserialize JSON: ";

TEST(Deserialize, DecodingRules) {
  struct Case {
    const char* name;
    std::string json;
    Record want;
  };
  // Fields that a case does not name keep their defaults, so the comparisons also show that
  // nothing else was written. In the null case "SIZE" first sets Size to 6 through the fallback,
  // then "size":null is skipped and the 6 stands.
  const std::vector<Case> cases = {
      {"byte-order mark dropped", "\xEF\xBB\xBF{\"size\":3}", {.Size = 3}},
      {"exact key preferred", "{\"key\":\"l\"}", {.Lower = "l"}},
      {"then the first key equal without case", "{\"KEY\":\"u\",\"SIZE\":4}", {.Upper = "u", .Size = 4}},
      {"unknown keys ignored", "{\"other\":{\"a\":[1,{}]},\"size\":5,\"more\":null}", {.Size = 5}},
      {"null leaves a field unchanged", "{\"SIZE\":6,\"size\":null,\"Key\":null,\"items\":null,\"inner\":null}",
       {.Size = 6}},
      {"all kinds", "{\"flag\":true,\"shade\":2,\"items\":[{\"name\":\"a\",\"size\":1},{\"NAME\":\"b\"}],"
                    "\"inner\":{\"size\":-7}}",
       {.Flag = true, .Shade = Color::kBlue, .Items = {{"a", 1}, {"b", 0}}, .Inner = {"", -7}}},
      {"white space around", " \n\t{\"size\" : 8 }\r\n ", {.Size = 8}},
      {"largest machine word", "{\"size\":9223372036854775807}", {.Size = std::numeric_limits<std::intptr_t>::max()}},
      {"smallest machine word", "{\"size\":-9223372036854775808}", {.Size = std::numeric_limits<std::intptr_t>::min()}},
      {"null for the whole record", "null", {}},
  };
  for (const Case& c : cases) {
    auto got = Deserialize<Record>(c.json);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.ToString();
    EXPECT_EQ(got.value.Upper, c.want.Upper) << c.name;
    EXPECT_EQ(got.value.Lower, c.want.Lower) << c.name;
    EXPECT_EQ(got.value.Size, c.want.Size) << c.name;
    EXPECT_EQ(got.value.Flag, c.want.Flag) << c.name;
    EXPECT_EQ(got.value.Shade, c.want.Shade) << c.name;
    // Has to stop the test on a mismatch: the loop below indexes the decoded list up to the wanted
    // size and would read past the end of a shorter one.
    ASSERT_EQ(got.value.Items.size(), c.want.Items.size()) << c.name;
    for (size_t i = 0; i < c.want.Items.size(); ++i) {
      EXPECT_EQ(got.value.Items[i].Name, c.want.Items[i].Name) << c.name;
      EXPECT_EQ(got.value.Items[i].Size, c.want.Items[i].Size) << c.name;
    }
    EXPECT_EQ(got.value.Inner.Name, c.want.Inner.Name) << c.name;
    EXPECT_EQ(got.value.Inner.Size, c.want.Inner.Size) << c.name;
  }
}

TEST(Deserialize, FailuresWrapTheParserError) {
  // The zero-byte case gives its length, 10 characters plus the zero, because a string built from
  // the bare literal would end before the zero and decode without error.
  const std::vector<std::string> inputs = {
      "",                                      // nothing to parse
      "\xEF\xBB\xBF",                          // only the mark
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",            // the mark is dropped once only
      "{} x",                                  // trailing data
      "{}{}",                                  //
      std::string("{\"size\":1}\0", 11),       // a zero byte after the value
      "{\"Key\":1}",                           // wrong types
      "{\"size\":\"1\"}",                      //
      "{\"size\":1.5}",                        //
      "{\"size\":true}",                       //
      "{\"flag\":0}",                          //
      "{\"items\":{}}",                        //
      "{\"items\":[1]}",                       //
      "{\"inner\":[]}",                        //
      "[]",                                    //
      "{\"size\":9223372036854775808}",        // beyond the machine word
      "{\"size\":-9223372036854775809}",       //
      "{\"size\":18446744073709551616}",       //
      "{\"key\":\"unterminated}",              // malformed
  };
  for (const std::string& input : inputs) {
    auto got = Deserialize<Record>(input);
    ASSERT_FALSE(got.ok()) << input;
    const std::string& message = got.err.message();
    EXPECT_TRUE(message.starts_with(kPrefix)) << message;
    // Must come before the last check, which dereferences the cause.
    ASSERT_NE(got.err.cause(), nullptr) << input;
    EXPECT_GT(message.size(), kPrefix.size()) << input;
    EXPECT_EQ(message.substr(kPrefix.size()), got.err.cause()->message()) << input;
  }
}

// Unknown members nested `depth` levels deep (the record's own object counts as one).
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string inner;
  // Counts from 1 because the enclosing object is the first level: depth 3 gives
  // {"unknown":[[0]]}.
  for (int i = 1; i < depth; ++i) inner += open;
  inner += "0";
  for (int i = 1; i < depth; ++i) inner += close;
  return "{\"unknown\":" + inner + "}";
}

TEST(Deserialize, NestingIsBoundedBeforeAnythingIsBuilt) {
  struct Case {
    std::string input;
    bool ok;
  };
  // 200 brackets are far beyond the limit of 64, so counting them as nesting would refuse this
  // input.
  const std::string brackets_in_text = "{\"key\":\"" + std::string(200, '[') + "\\\"{{{\"}";
  const Case cases[] = {
      {Nested(kMaxJsonDepth), true},
      {Nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {Nested(kMaxJsonDepth + 1), false},
      {Nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {brackets_in_text, true},  // brackets and an escaped quote inside a text are not nesting
      // 16 MiB of brackets: refused at the first level too deep, without building the rest.
      {std::string(std::size_t{16} << 20, '['), false},
  };
  for (const Case& c : cases) {
    auto got = Deserialize<Record>(c.input);
    // Only the first 80 characters are shown, or a failure would print the 16 MiB input.
    EXPECT_EQ(got.ok(), c.ok) << c.input.substr(0, 80) << " " << got.err.ToString();
    if (!c.ok) {
      // The limit is spelled out as 64, so a change to kMaxJsonDepth needs a change here too.
      const std::string want = std::string(kPrefix) + "nesting deeper than 64 levels at offset ";
      // rfind from position 0 can match only at the start, which makes this a prefix test; the
      // offset that follows is left open.
      EXPECT_EQ(got.err.ToString().rfind(want, 0), 0u) << got.err.ToString();
    }
  }
  // The text must also arrive whole, with the escaped quote turned back into a plain one.
  EXPECT_EQ(Deserialize<Record>(brackets_in_text).value.Lower, std::string(200, '[') + "\"{{{");
}

// Decodes `json` into T's zipsize; nullopt when the value must not fit the field.
template <class T>
void ExpectZipSize(const std::string& json, std::optional<std::int64_t> want) {
  auto got = Deserialize<T>(json);
  if (want) {
    // A failed ASSERT returns from this helper only; the calling test goes on with its next check.
    ASSERT_TRUE(got.ok()) << got.err.ToString();
    EXPECT_EQ(got.value.ZipSize, *want);
  } else {
    // The field is named by its key, zipsize, not by the member ZipSize. Both range checks in
    // Decode, for signed and for unsigned numbers, give this same text.
    EXPECT_EQ(got.err.ToString(),
              "failed to deserialize JSON: json: cannot unmarshal number into field zipsize of "
              "type integer of the machine word");
  }
}

TEST(Deserialize, IntegersMustFitTheFieldsOwnWidth) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> size32;
    std::optional<std::int64_t> size64;
  };
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  // Taken from numeric_limits because the lowest value has no literal: the minus would apply to
  // 9223372036854775808, which is already too large for std::int64_t.
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  // The parser holds numbers without a minus as unsigned and negative ones as signed, so rows of
  // both signs are needed to reach both range checks. 2147483647 fits both fields, while
  // 2147483648 fits only the wider one.
  const Case cases[] = {
      {"{\"zipsize\":2147483647}", 2147483647, 2147483647},
      {"{\"zipsize\":2147483648}", std::nullopt, 2147483648},
      {"{\"zipsize\":-2147483648}", -2147483648LL, -2147483648LL},
      {"{\"zipsize\":-2147483649}", std::nullopt, -2147483649LL},
      {"{\"zipsize\":4294967296}", std::nullopt, 4294967296},  // would wrap to 0 in 32 bits
      {"{\"zipsize\":9223372036854775807}", std::nullopt, kMax64},
      {"{\"zipsize\":-9223372036854775808}", std::nullopt, kMin64},
      {"{\"zipsize\":9223372036854775808}", std::nullopt, std::nullopt},
      {"{\"zipsize\":18446744073709551615}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Failures inside the helper point at the helper's own lines; the trace adds which input was
    // being decoded.
    SCOPED_TRACE(c.json);
    ExpectZipSize<Size32>(c.json, c.size32);
    ExpectZipSize<Size64>(c.json, c.size64);
  }
}

TEST(ResponseDeserialize, OnlyTheBytesReceived) {
  char buffer[1024] = {};
  const std::string object = "{\"name\":\"abcdefghi\"}";
  // Guards the lengths written as numbers below: 20 is the whole object, 19 lacks the closing
  // brace, and 23 adds the three bytes of the mark.
  ASSERT_EQ(object.size(), 20u);
  std::copy(object.begin(), object.end(), buffer);
  auto got = ResponseDeserialize<Item>(buffer, 20);
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.Name, "abcdefghi");
  // Here the 1004 zero bytes after the object count as input, and they are refused as trailing
  // data.
  EXPECT_FALSE(ResponseDeserialize<Item>(buffer, sizeof buffer).ok());
  EXPECT_FALSE(ResponseDeserialize<Item>(buffer, 19).ok());

  char marked[1024] = {};
  const std::string with_mark = "\xEF\xBB\xBF" + object;
  std::copy(with_mark.begin(), with_mark.end(), marked);
  got = ResponseDeserialize<Item>(marked, 23);
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.Name, "abcdefghi");

  // A length of 0 makes the input empty, although the buffer still holds a valid object.
  auto empty = ResponseDeserialize<Item>(marked, 0);
  EXPECT_TRUE(empty.err.message().starts_with(kPrefix)) << empty.err.message();
}

TEST(Serialize, CompactFieldOrderAndEmptyList) {
  // The empty list appears as [] because the table does not set omit_empty for "items".
  Record record;
  EXPECT_EQ(Serialize(record).value,
            "{\"Key\":\"\",\"key\":\"\",\"size\":0,\"flag\":false,\"shade\":0,\"items\":[],\"inner\":{\"name\":\"\","
            "\"size\":0}}");
  record.Items = {{"a", -1}, {"b", std::numeric_limits<std::intptr_t>::max()}};
  record.Flag = true;
  record.Shade = Color::kBlue;
  auto encoded = Serialize(record);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded.value,
            "{\"Key\":\"\",\"key\":\"\",\"size\":0,\"flag\":true,\"shade\":2,\"items\":[{\"name\":\"a\",\"size\":-1},"
            "{\"name\":\"b\",\"size\":9223372036854775807}],\"inner\":{\"name\":\"\",\"size\":0}}");
  EXPECT_EQ(Serialize(Nothing{}).value, "{}");
  // A list also works as the outermost value; it needs no key table of its own.
  EXPECT_EQ(Serialize(std::vector<Item>{}).value, "[]");
}

TEST(Serialize, TextsReadBackUnchanged) {
  // The last text holds U+2028 as the bytes E2 80 A8, which the encoder writes as an escape and
  // the decoder must turn back into the same bytes.
  const std::vector<std::string> texts = {"plain", "quote \" and backslash \\", "C:\\Apps\\Tool/current",
                                          "ctl \x01\x1f\n\r\t\b\f", "<a&b>", "中文 \xE2\x80\xA8 end"};
  for (const std::string& text : texts) {
    for (bool escape_html : {false, true}) {
      auto encoded = Serialize(Item{text, 1}, {.escape_html = escape_html});
      ASSERT_TRUE(encoded.ok());
      // Line feeds in a text must be escaped, so the encoding stays on one line.
      EXPECT_EQ(encoded.value.find('\n'), std::string::npos) << encoded.value;
      auto decoded = Deserialize<Item>(encoded.value);
      ASSERT_TRUE(decoded.ok()) << encoded.value << ": " << decoded.err.ToString();
      EXPECT_EQ(decoded.value.Name, text);
    }
  }
}

}  // namespace
}  // namespace lxu
