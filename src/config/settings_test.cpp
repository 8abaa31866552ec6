#include "config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lxu {
namespace {

// Mirrors InitSettings without the folder and the environment: the password argument keeps its
// empty default, so the results do not depend on the machine. The status is checked with EXPECT
// because ASSERT cannot be used in a function that returns a value.
Settings FromArgs(std::vector<std::string> args) {
  const FlagsParse parsed = ParseFlags("lxupdater", args);
  EXPECT_EQ(parsed.outcome.status, ParseStatus::kOk) << parsed.outcome.message;
  Settings settings;
  SetCommonConfig(parsed.flags, settings);
  SetProxyConfig(parsed.flags, settings);
  return settings;
}

TEST(SettingsTest, NoOptionsGiveEmptySettings) {
  const Settings s = FromArgs({});
  EXPECT_EQ(s.Product, "");
  EXPECT_EQ(s.UpdateUrl, "");
  EXPECT_EQ(s.SaveCount, 0);
  EXPECT_EQ(s.Startup, "");
  EXPECT_EQ(s.IpcProtocol, 0);
  EXPECT_EQ(s.IpcContract, "");
  EXPECT_EQ(s.Mac, "");
  EXPECT_EQ(s.Handle, 0);
  EXPECT_FALSE(s.AppStore);
  EXPECT_EQ(s.SkipVersion, "");
  EXPECT_EQ(s.CaFile, "");
  EXPECT_FALSE(s.Proxy.Enable);
  EXPECT_EQ(s.Proxy.Scheme, "");
  EXPECT_EQ(s.Proxy.DNS, "");
  EXPECT_EQ(s.Proxy.User, "");
  EXPECT_EQ(s.Proxy.Password, "");
}

TEST(SettingsTest, CommonOptionsAreCopied) {
  const Settings s = FromArgs({"-product",      "lx",     "-url",          "http://srv/u",
                               "-save-count",   "0x10",   "-startup",      "1",
                               "-ipc-protocol", "1",      "-ipc-contract", "/tmp/s",
                               "-mac",          "aa:bb",  "-handle",       "1",
                               "-app-store",    "1",      "-skip-version", "1.0.0.2",
                               "-version",      "9.9.9.9", "-ca-file",       "/etc/lx/ca.pem"});
  EXPECT_EQ(s.Product, "lx");
  EXPECT_EQ(s.UpdateUrl, "http://srv/u");
  EXPECT_EQ(s.SaveCount, 16);
  EXPECT_EQ(s.Startup, "1");
  EXPECT_EQ(s.IpcProtocol, 1);
  EXPECT_EQ(s.IpcContract, "/tmp/s");
  EXPECT_EQ(s.Mac, "aa:bb");
  EXPECT_EQ(s.Handle, 1);
  EXPECT_TRUE(s.AppStore);
  EXPECT_EQ(s.SkipVersion, "1.0.0.2");
  EXPECT_EQ(s.CaFile, "/etc/lx/ca.pem");
}

TEST(SettingsTest, ChannelIsStableUnlessGiven) {
  EXPECT_EQ(FromArgs({"-product", "lx"}).Channel, "stable");
  // An option given with an empty value counts as not given, so it does not erase the default.
  EXPECT_EQ(FromArgs({"-channel", ""}).Channel, "stable");
  EXPECT_EQ(FromArgs({"-channel", "beta"}).Channel, "beta");
}

TEST(SettingsTest, OnlyAppStoreOneCounts) {
  // 0x11 is 17, which shows that the number is compared and not its digits.
  for (const char* value : {"0", "2", "-1", "0x11"}) {
    EXPECT_FALSE(FromArgs({"-app-store", value}).AppStore) << value;
  }
  EXPECT_TRUE(FromArgs({"-app-store", "0x1"}).AppStore);
  // Handle is kept as given; only 1 selects the stored-plan mode later.
  EXPECT_EQ(FromArgs({"-handle", "2"}).Handle, 2);
}

TEST(SettingsTest, ProxyRules) {
  struct Case {
    std::vector<std::string> args;
    ProxyConfig want;
  };
  // The expected records list Enable, Scheme, DNS, User and Password in that order. Each pair is
  // all or nothing: a scheme without an address, or a user without a password, leaves the fields
  // of that pair empty.
  const Case cases[] = {
      {{"-scheme", "http"}, {}},
      {{"-proxy-dns", "p:3128"}, {}},
      {{"-scheme", "http", "-proxy-dns", "p:3128"}, {true, "http", "p:3128", "", ""}},
      {{"-scheme", "http", "-proxy-dns", "p:3128", "-user", "u"}, {true, "http", "p:3128", "", ""}},
      {{"-user", "u"}, {}},
      {{"-pwd", "p"}, {}},
      // Credentials are kept even without a proxy; the HTTP client reads them only when enabled.
      {{"-user", "u", "-pwd", "p"}, {false, "", "", "u", "p"}},
      {{"-scheme", "https", "-proxy-dns", "p", "-user", "u", "-pwd", "p w"},
       {true, "https", "p", "u", "p w"}},
  };
  for (const auto& c : cases) {
    const ProxyConfig got = FromArgs(c.args).Proxy;
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.Enable, c.want.Enable) << where;
    EXPECT_EQ(got.Scheme, c.want.Scheme) << where;
    EXPECT_EQ(got.DNS, c.want.DNS) << where;
    EXPECT_EQ(got.User, c.want.User) << where;
    EXPECT_EQ(got.Password, c.want.Password) << where;
  }
}

TEST(SettingsTest, ProxyPasswordFromTheEnvironmentWhenNoPwdIsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string environment;
    std::string user, password;
  };
  // The user decides whether a password is stored at all; then a non-empty -pwd goes before the
  // environment. An empty -pwd falls back to the environment, just like a missing one.
  const Case cases[] = {
      {{"-user", "u"}, "from env", "u", "from env"},
      {{"-user", "u", "-pwd", "from line"}, "from env", "u", "from line"},
      {{"-user", "u", "-pwd", ""}, "from env", "u", "from env"},
      {{"-user", "u"}, "", "", ""},
      {{}, "from env", "", ""},  // no user: neither is stored, as with -pwd alone
  };
  for (const auto& c : cases) {
    const FlagsParse parsed = ParseFlags("lxupdater", c.args);
    ASSERT_EQ(parsed.outcome.status, ParseStatus::kOk) << parsed.outcome.message;
    Settings settings;
    // Called directly, since FromArgs has no way to pass an environment password.
    SetProxyConfig(parsed.flags, settings, c.environment);
    const std::string where = ::testing::PrintToString(c.args) + " " + c.environment;
    EXPECT_EQ(settings.Proxy.User, c.user) << where;
    EXPECT_EQ(settings.Proxy.Password, c.password) << where;
  }
}

TEST(SettingsTest, InitSettingsReadsExecutableFolderAndCommandLine) {
  const char* argv[] = {"lxupdater",  "-product", "lx",    "-scheme", "http",
                        "-proxy-dns", "p",        "plain", "-url",    "ignored"};
  // The count covers all ten entries, the program's name included. The word plain ends the
  // options, so -url is never read and UpdateUrl stays empty.
  const Settings s = InitSettings(10, argv);
  // The test program is expected to be built into this folder. The path is made canonical, with
  // symbolic links resolved, before the comparison, and the call throws if the folder does not
  // exist.
  EXPECT_EQ(s.ExecuteDir, std::filesystem::canonical(LXU_BINARY_DIR "/src/config").string());
  EXPECT_EQ(s.Product, "lx");
  EXPECT_TRUE(s.Proxy.Enable);
  EXPECT_EQ(s.UpdateUrl, "");
}

}  // namespace
}  // namespace lxu
