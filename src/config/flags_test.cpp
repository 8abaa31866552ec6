#include "config/flags.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lxu {
namespace {

using Args = std::vector<std::string>;

TEST(ParseMachineIntTest, AcceptedValues) {
  struct Case {
    std::string text;
    std::intptr_t want;
  };
  // The limits come from the type, not from literals, so the rows built from them hold for either
  // word width.
  constexpr auto kMax = std::numeric_limits<std::intptr_t>::max();
  constexpr auto kMin = std::numeric_limits<std::intptr_t>::min();
  // A leading zero alone means octal, so 010 is 8, and 0o17 is 1*8+7 = 15. An underscore may
  // follow the prefix directly, as in 0x_ff. The last row needs the magnitude of kMin, which is
  // kMax + 1; the cast makes that sum unsigned, since the signed one would overflow.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      // The machine word's limits (64 bits on Linux, 32 on Windows).
      {std::to_string(kMax), kMax},
      {std::to_string(kMin), kMin},
      {fmt::format("{:#x}", kMax), kMax},
      {fmt::format("-{:#x}", static_cast<std::uintmax_t>(kMax) + 1), kMin},
  };
  for (const auto& c : cases) {
    const auto got = ParseMachineInt(c.text);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_TRUE(got.ok()) << c.text << ": " << got.err.ToString();
    EXPECT_EQ(got.value, c.want) << c.text;
  }
}

TEST(ParseMachineIntTest, RejectedValues) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Held unsigned so that kMax + 1 and kMax + 2 can be formed without signed overflow. The first
  // is one past the largest value; with a minus sign the second is one below the smallest.
  constexpr auto kMax = static_cast<std::uintmax_t>(std::numeric_limits<std::intptr_t>::max());
  // Some rows fail for less obvious reasons: 08 is octal, where 8 is no digit, and 0x has no digit
  // after its prefix. The digits of 1__0, _1 and 1_ are fine, but the underscores are not each
  // between two digits.
  const Case cases[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"abc", "parse error"},
      {"12a", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"0x", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {" 1", "parse error"},
      {"1.5", "parse error"},
      {"9223372036854775808", "value out of range"},
      {std::to_string(kMax + 1), "value out of range"},
      {"-" + std::to_string(kMax + 2), "value out of range"},
      {fmt::format("{:#x}", kMax + 1), "value out of range"},
      {"99999999999999999999999", "value out of range"},
      // Past the unsigned word the value is out of range before the bad digit is seen.
      {"99999999999999999999999x", "value out of range"},
  };
  for (const auto& c : cases) {
    const auto got = ParseMachineInt(c.text);
    // The quotes make the empty text and the leading blank visible in a failure message.
    EXPECT_EQ(got.err.ToString(), c.error) << "'" << c.text << "'";
  }
}

TEST(ParseFlagsTest, ValidCommandLines) {
  struct Case {
    Args args;
    UpdateFlag want;
  };
  // Builds the expected flags from a default UpdateFlag, so a row names just the fields its
  // options change. The compared fields it leaves out must keep their defaults, which exposes a
  // value written to the wrong one. The parameter is `auto` because each lambda has its own type.
  auto with = [](auto set) {
    UpdateFlag f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-product", "lx", "-url", "http://u", "-save-count", "3"}, with([](UpdateFlag& f) {
         f.ProductOption = "lx";
         f.UpdateUrlOption = "http://u";
         f.SaveCountOption = 3;
       })},
      {{"-product=lx", "--url=http://u?a=b", "--save-count", "0x10"}, with([](UpdateFlag& f) {
         f.ProductOption = "lx";
         // The first equals sign separates name and value; the one inside the URL belongs to the
         // value.
         f.UpdateUrlOption = "http://u?a=b";
         f.SaveCountOption = 16;
       })},
      {{"-save-count=010", "-handle", "-0x10", "-app-store", "0b101"}, with([](UpdateFlag& f) {
         // Integer options follow the same base rules in both spellings: 010 is octal 8, -0x10 is
         // -16 although it starts with a dash, and 0b101 is 4+1 = 5.
         f.SaveCountOption = 8;
         f.HandleOption = -16;
         f.AppStoreOption = 5;
       })},
      // A value is taken as it stands, even one starting with a dash or empty.
      {{"-startup", "-x", "-mac="}, with([](UpdateFlag& f) { f.StartupOption = "-x"; })},
      // A plain argument ends the options; what follows is ignored.
      {{"plain", "-product", "lx"}, {}},
      {{"-url", "u", "plain", "-product", "lx"},
       with([](UpdateFlag& f) { f.UpdateUrlOption = "u"; })},
      {{"-", "-product", "lx"}, {}},
      // A bare double dash ends the options too.
      {{"-mac", "m", "--", "-product", "lx"}, with([](UpdateFlag& f) { f.MacOption = "m"; })},
      {{"-version", "1.2.3.4", "-ipc-protocol", "2", "-ipc-contract", "50051", "-skip-version",
        "2.0.0.0", "-scheme", "http", "-proxy-dns", "p:8080", "-user", "u", "-pwd", "p"},
       with([](UpdateFlag& f) {
         f.VerOption = "1.2.3.4";
         f.IpcProtocol = 2;
         // This option is text, so 50051 stays a string, while -ipc-protocol just above is read as
         // a number.
         f.IpcContract = "50051";
         f.SkipVersionOption = "2.0.0.0";
         f.SchemeOption = "http";
         f.ProxyDnsOption = "p:8080";
         f.UserOption = "u";
         f.PwdOption = "p";
       })},
      // The last of repeated options wins.
      {{"-product", "a", "-product", "b"}, with([](UpdateFlag& f) { f.ProductOption = "b"; })},
  };
  for (const auto& c : cases) {
    const FlagsParse got = ParseFlags("lxupdater", c.args);
    const std::string where = ::testing::PrintToString(c.args);
    // ASSERT, because after a failed parse the flags may be only partly filled and the comparisons
    // below would add misleading failures.
    ASSERT_EQ(got.outcome.status, ParseStatus::kOk) << where << ": " << got.outcome.message;
    const UpdateFlag& f = got.flags;
    const UpdateFlag& w = c.want;
    // Compared field by field so that a failure names the field; a further field is checked only
    // once it has its own line here.
    EXPECT_EQ(f.ProductOption, w.ProductOption) << where;
    EXPECT_EQ(f.UpdateUrlOption, w.UpdateUrlOption) << where;
    EXPECT_EQ(f.SaveCountOption, w.SaveCountOption) << where;
    EXPECT_EQ(f.StartupOption, w.StartupOption) << where;
    EXPECT_EQ(f.IpcProtocol, w.IpcProtocol) << where;
    EXPECT_EQ(f.IpcContract, w.IpcContract) << where;
    EXPECT_EQ(f.VerOption, w.VerOption) << where;
    EXPECT_EQ(f.MacOption, w.MacOption) << where;
    EXPECT_EQ(f.HandleOption, w.HandleOption) << where;
    EXPECT_EQ(f.SchemeOption, w.SchemeOption) << where;
    EXPECT_EQ(f.ProxyDnsOption, w.ProxyDnsOption) << where;
    EXPECT_EQ(f.UserOption, w.UserOption) << where;
    EXPECT_EQ(f.PwdOption, w.PwdOption) << where;
    EXPECT_EQ(f.AppStoreOption, w.AppStoreOption) << where;
    EXPECT_EQ(f.SkipVersionOption, w.SkipVersionOption) << where;
  }
}

TEST(ParseFlagsTest, BadCommandLines) {
  struct Case {
    Args args;
    const char* message;
  };
  // An unknown or incomplete option is reported by its bare name with one dash, so --nosuch=1
  // appears as -nosuch, while a syntax error quotes the whole argument. Names are case-sensitive.
  // An empty value is refused for an integer option, though a text option accepts it.
  // 9223372036854775808 is 2^63, too large for either word width.
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-Product", "x"}, "flag provided but not defined: -Product"},
      {{"-product"}, "flag needs an argument: -product"},
      {{"-url", "u", "-save-count"}, "flag needs an argument: -save-count"},
      {{"-save-count", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -save-count: value out of range"},
      {{"-handle=abc"}, "invalid value \"abc\" for flag -handle: parse error"},
      {{"-app-store", ""}, "invalid value \"\" for flag -app-store: parse error"},
      {{"---product", "x"}, "bad flag syntax: ---product"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const FlagsParse got = ParseFlags("lxupdater", c.args);
    EXPECT_EQ(got.outcome.status, ParseStatus::kBad) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.outcome.message, c.message);
  }
}

// Help is recognised with one dash or two, after valid options, and even with a value attached,
// which is ignored.
TEST(ParseFlagsTest, HelpRequests) {
  for (const Args& args :
       {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-product", "x", "-h"}, Args{"-help=1"}}) {
    EXPECT_EQ(ParseFlags("lxupdater", args).outcome.status, ParseStatus::kHelp)
        << ::testing::PrintToString(args);
  }
  // After a plain argument -h is not seen.
  EXPECT_EQ(ParseFlags("lxupdater", {"x", "-h"}).outcome.status, ParseStatus::kOk);
}

TEST(ParseFlagsTest, SecretArgumentsFindEveryFormOfPwd) {
  using platform::ArgumentSpan;
  struct Case {
    Args arguments;  // the program's name first
    // Each span is the argument's index, counting the program's name as 0, and the offset where
    // the value starts in it. In -pwd=s the value starts after 1 dash, 3 letters and the equals
    // sign, hence {1, 5}; a second dash makes it 6. Offset 0 means the whole argument is the
    // value.
    std::vector<ArgumentSpan> want;
  };
  const Case cases[] = {
      {{"lxu", "-user", "u", "-pwd", "s"}, {{4, 0}}},
      {{"lxu", "-pwd=s", "-user", "u"}, {{1, 5}}},
      {{"lxu", "--pwd", "s"}, {{2, 0}}},
      {{"lxu", "--pwd=s=t"}, {{1, 6}}},
      {{"lxu", "-pwd", "a", "-pwd", "b"}, {{2, 0}, {4, 0}}},
      // A value that looks like the option is a value.
      {{"lxu", "-user", "-pwd", "-product", "p"}, {}},
      {{"lxu", "-mac", "m", "stop", "-pwd", "s"}, {}},
      {{"lxu", "-nosuch", "-pwd", "s"}, {}},
      {{"lxu"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretArguments(c.arguments), c.want) << ::testing::PrintToString(c.arguments);
  }
}

TEST(ParseFlagsTest, UsageListsEveryOptionWithTypeAndHelp) {
  const std::string usage = ParseFlags("/opt/lx/lxupdater", {}).usage;
  EXPECT_EQ(usage,
            "Usage of /opt/lx/lxupdater:\n"
            "  -app-store int\n    \t应用商店\n"
            "  -ca-file string\n    \tPEM file of CA certificates: https servers are verified "
            "against these CAs only, instead of the system's (Linux: libcurl's CA bundle and "
            "folder; Windows: the Windows root store); a file that cannot be read stops every "
            "request\n"
            "  -channel string\n    \t发布渠道\n"
            "  -handle int\n    \t处理方式\n"
            "  -ipc-contract string\n    \tIPC Contract\n"
            "  -ipc-protocol int\n    \tIPC通讯协议\n"
            "  -mac string\n    \tMAC地址\n"
            "  -product string\n    \t产品\n"
            "  -proxy-dns string\n    \t代理地址\n"
            "  -pwd string\n    \t密码\n"
            "  -save-count int\n    \t保留数量\n"
            "  -scheme string\n    \t类型\n"
            "  -skip-version string\n    \t跳过此版本\n"
            "  -startup string\n    \t客户端启动\n"
            "  -url string\n    \t更新地址\n"
            "  -user string\n    \t用户\n"
            "  -version string\n    \t版本号\n");
}

// The exiting form, in child processes: status 2 with the message and usage, 0 for help.
TEST(ParseFlagsDeathTest, ExitsWithStatusAndUsageOnStandardError) {
  const char* bad[] = {"lxupdater", "-nosuch"};
  // The message, the usage, and the usage's last option somewhere after it. (Windows builds of
  // GoogleTest have only simple regular expressions, without alternation.)
  const auto message_then_usage = [](const std::string& err) {
    // Finding both lines as one string proves that the usage follows the message directly; the
    // second search starts from there.
    const size_t usage =
        err.find("flag provided but not defined: -nosuch\nUsage of lxupdater:\n");
    return usage != std::string::npos && err.find("-version string", usage) != std::string::npos;
  };
  EXPECT_EXIT(ParseFlags(2, bad), ::testing::ExitedWithCode(2),
              ::testing::Truly(message_then_usage));
  const char* help[] = {"lxupdater", "-h"};
  // The anchor requires the usage to be the first output, with no message before it.
  EXPECT_EXIT(ParseFlags(2, help), ::testing::ExitedWithCode(0), "^Usage of lxupdater:\n");
  // A valid command line returns normally, so this call needs no child process.
  const char* good[] = {"lxupdater", "-product", "p"};
  EXPECT_EQ(ParseFlags(3, good).ProductOption, "p");
}

}  // namespace
}  // namespace lxu
