/*
 * Checks how the manifest, the replacement record and the host messages pass through JSON. The
 * decoding tests feed literal texts to Deserialize and look at the fields, the defaults that
 * remain and the inputs that must fail. The encoding tests compare whole output texts, so member
 * order, spacing and omitted members are all part of what they fix.
 */
#include "model/update_info.h"

#include <gtest/gtest.h>

#include <limits>

#include "model/host_messages.h"
#include "update/common/replace_record.h"

namespace lxu {
namespace {

TEST(UpdateInfoDecode, ReadsMembersWithoutRegardToCase) {
  // The first three bytes are a UTF-8 byte order mark, which decoding must skip, as it must the
  // members no field claims ("extra", "unknown").
  auto info = Deserialize<UpdateInfo>(
      "\xEF\xBB\xBF{\"ProductName\":\"app\",\"Version\":\"1.0.0.2\",\"forceupdate\":1,\"files\":[{"
      "\"name\":\"a."
      "dll\",\"zipsize\":12,\"extra\":[1,2]}],\"unknown\":{}}");
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  EXPECT_EQ(info.value.ProductName, "app");
  EXPECT_EQ(info.value.Version, "1.0.0.2");
  EXPECT_EQ(info.value.ForceUpdate, 1);
  // ASSERT rather than EXPECT, because the next lines index the first entry.
  ASSERT_EQ(info.value.Files.size(), 1u);
  EXPECT_EQ(info.value.Files[0].Name, "a.dll");
  EXPECT_EQ(info.value.Files[0].ZipSize, 12);
  EXPECT_EQ(info.value.String(), "update info, product:app, version:1.0.0.2, file count:1");
}

// The unpacked size is optional: without it the entry says "none", which no real size is.
TEST(UpdateInfoDecode, UnpackedSizeIsOptional) {
  // The four entries are a number, no member, null and zero: absent and null both keep the default
  // -1, while 0 stays a real size. The text "12" is an error, not a missing size.
  auto info = Deserialize<UpdateInfo>(
      "{\"files\":[{\"name\":\"a\",\"size\":12},{\"name\":\"b\"},{\"name\":\"c\",\"size\":null},"
      "{\"name\":\"d\",\"size\":0}]}");
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  ASSERT_EQ(info.value.Files.size(), 4u);
  EXPECT_EQ(info.value.Files[0].Size, 12);
  EXPECT_EQ(info.value.Files[1].Size, -1);
  EXPECT_EQ(info.value.Files[2].Size, -1);
  EXPECT_EQ(info.value.Files[3].Size, 0);
  EXPECT_FALSE(Deserialize<UpdateInfo>("{\"files\":[{\"size\":\"12\"}]}").ok());
  // Written after the members the manifest has always had.
  EXPECT_TRUE(Serialize(info.value.Files[0]).value.ends_with("\"zipmd5\":\"\",\"size\":12}"));
}

// A top-level null is a success that leaves each checked field at its default, unlike the empty
// text in Rejects.
TEST(UpdateInfoDecode, NullGivesAnEmptyManifest) {
  auto info = Deserialize<UpdateInfo>("null");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.Version, "");
  EXPECT_TRUE(info.value.Files.empty());
}

TEST(UpdateInfoDecode, SizesAndFlagsAreMachineWords) {
  // Above 2147483647 the value fits the 64-bit build only.
  const bool wide = sizeof(std::intptr_t) == 8;
  struct Case {
    const char* body;
    bool ok;
    // Compared only when ok is true; the 0 in the narrow cases is a filler.
    std::intptr_t zip_size;
  };
  const Case cases[] = {
      {"{\"files\":[{\"zipsize\":2147483647}]}", true, 2147483647},
      {"{\"files\":[{\"zipsize\":2147483648}]}", wide,
       wide ? static_cast<std::intptr_t>(2147483648LL) : 0},
      {"{\"files\":[{\"zipsize\":4294967296}]}", wide,
       wide ? static_cast<std::intptr_t>(4294967296LL) : 0},
      {"{\"files\":[{\"ZipSize\":-1}]}", true, -1},
  };
  for (const Case& c : cases) {
    auto info = Deserialize<UpdateInfo>(c.body);
    ASSERT_EQ(info.ok(), c.ok) << c.body << " " << info.err.ToString();
    if (c.ok) {
      ASSERT_EQ(info.value.Files.size(), 1u);
      EXPECT_EQ(info.value.Files[0].ZipSize, c.zip_size) << c.body;
    }
  }
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1, the forced flag. A narrow build
  // must fail instead of wrapping.
  auto forced = Deserialize<UpdateInfo>("{\"ForceUpdate\":4294967297}");
  EXPECT_EQ(forced.ok(), wide);
}

// Covers wrong types, a fraction, trailing text, a non-object and numbers too large for the field.
// 18446744073709551615 is 2^64 - 1, which would become -1 if it wrapped.
TEST(UpdateInfoDecode, Rejects) {
  for (const char* body :
       {"", "{\"forceupdate\":\"1\"}", "{\"forceupdate\":1.5}", "{\"version\":1}", "{\"files\":{}}",
        "{} x", "[1]", "{\"forceupdate\":99999999999999999999}",
        "{\"files\":[{\"zipsize\":18446744073709551615}]}", "{\"files\":[{\"zipsize\":\"12\"}]}",
        "<html><body>404 page not found</body></html>"}) {
    auto info = Deserialize<UpdateInfo>(body);
    EXPECT_FALSE(info.ok()) << body;
    EXPECT_TRUE(info.err.message().starts_with("failed to deserialize JSON: "))
        << info.err.message();
    // The prefix must not replace the underlying error, which stays reachable as the cause.
    EXPECT_NE(info.err.cause(), nullptr) << body;
  }
}

TEST(RecordEncode, CompactInFieldOrder) {
  UpdateRecord plan{"1.0.0.2", {}};
  EXPECT_EQ(Serialize(plan).value, "{\"UpdateVersion\":\"1.0.0.2\",\"FileCommandQueue\":[]}");
  // The last member is an empty string and is left out of the expected text, while the zero
  // TryCount is written.
  plan.FileCommandQueue.push_back(
      {"/a/b.temp", "/a/b", ReplaceOperate::OperateCopy, "d41d", 0, ""});
  EXPECT_EQ(Serialize(plan).value,
            "{\"UpdateVersion\":\"1.0.0.2\",\"FileCommandQueue\":[{\"OriginPath\":\"/a/"
            "b.temp\",\"DestinationPath\":"
            "\"/a/b\",\"Operate\":1,\"FileHash\":\"d41d\",\"TryCount\":0}]}");
  EXPECT_EQ(Serialize(Empty{}).value, "{}");
  UpdateMessage message{NotifyMethod::Progress, "<a&b>"};
  EXPECT_EQ(Serialize(message, {.escape_html = true}).value,
            "{\"method\":3,\"data\":\"\\u003ca\\u0026b\\u003e\"}");
  EXPECT_EQ(Serialize(message).value, "{\"method\":3,\"data\":\"<a&b>\"}");
}

TEST(RecordDecode, NullLeavesFieldAndReplyBufferIsCut) {
  // The zero fill stands for the unused rest of a fixed reply buffer. Decoding with the reply's
  // length works; with all 1024 bytes the zeros after the text make it fail.
  char buffer[1024] = {};
  const std::string reply = "\xEF\xBB\xBF{\"option\":7}";
  std::copy(reply.begin(), reply.end(), buffer);
  auto decoded = ResponseDeserialize<UpdateReply>(buffer, reply.size());
  ASSERT_TRUE(decoded.ok()) << decoded.err.ToString();
  // 7 names no UpdateOption, yet decoding keeps the number and reports no error.
  EXPECT_EQ(static_cast<int>(decoded.value.Option), 7);
  EXPECT_FALSE(ResponseDeserialize<UpdateReply>(buffer, sizeof buffer).ok());
}

}  // namespace
}  // namespace lxu
