#include "utils/path.h"

#include <gtest/gtest.h>

#include "platform/system_paths.h"

namespace lxu {
namespace {

constexpr bool kWindows = platform::kPathSeparator == '\\';

// The path with "/" as the platform's separator: the rules clean with the platform's own.
std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return path;
}

TEST(BuildLogPathTest, Layout) {
  struct Case {
    const char* base;
    const char* product;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u/.config", "lx", "/home/u/.config/lx/logs/update.log"},
      {"/home/u/.config", "", "/home/u/.config/logs/update.log"},
      {"/home/u/.config/", "lx", "/home/u/.config/lx/logs/update.log"},
      {"/opt/app", "a/../b", "/opt/app/b/logs/update.log"},
      {".", "lx", "lx/logs/update.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildLogPathUnder(c.base, c.product), Native(c.want)) << c.base << " " << c.product;
  }
  if (kWindows) {
    EXPECT_EQ(BuildLogPathUnder("C:\\Users\\u\\AppData\\Roaming", "lx"),
              "C:\\Users\\u\\AppData\\Roaming\\lx\\logs\\update.log");
  }
}

TEST(BuildLogPathTest, BelowTheUsersConfigFolder) {
  const auto home = platform::HomeDirectory();
  ASSERT_TRUE(home.ok()) << home.err.ToString();
  const std::string config = home.value + Native(kWindows ? "/AppData/Roaming" : "/.config");
  EXPECT_EQ(BuildLogPath("lx-product"), config + Native("/lx-product/logs/update.log"));
  EXPECT_EQ(BuildLogPath(""), config + Native("/logs/update.log"));
}

TEST(WindowsUnsafeRelativeTest, NamesThatLeaveOrAliasTheFolder) {
  const char* const unsafe[] = {
      // Drives, drive-relative names included.
      "C:x", "C:\\x", "c:", "z:/x", "bin/C:x",
      // Rooted, UNC and device paths.
      "\\x", "/x", "\\\\server\\share", "//server/share", "\\\\?\\C:\\x", "\\\\.\\COM1", "/",
      // Reserved device names, any case, with or without an extension, at any depth.
      "nul", "NUL", "Con.txt", "com1.log", "aux", "prn.tar.gz", "LPT9", "lpt1.x", "bin/aux",
      "bin\\Nul.dll", "nul .txt", "conin$", "CONOUT$.log", "COM\xC2\xB9", "lpt\xC2\xB3.txt",
      "a/b/com2/c", "com0", "LPT0.txt",
      // Alternate data streams.
      "name:stream", "file::$DATA", "dir/app.exe:zone",
      // Elements Windows strips to another name.
      "name.", "name ", "dir./x", "dir /x", "a\\b.\\c", "...",
  };
  for (const char* name : unsafe) EXPECT_TRUE(WindowsUnsafeRelative(name)) << "[" << name << "]";

  const char* const safe[] = {
      "", "app.exe", "bin/app.exe", "bin\\app.exe", "a.b/c", "con1.txt", "my con.txt", "console",
      "connul", "com10", "lpt", "comx.txt", "nul_", ".hidden", "a..b", "./app.exe", "a/../b",
      "..", "../x", "bin/", "a//b", "\xE4\xB8\xAD\xE6\x96\x87.dll", "COM\xC2\xB4", "x.con",
  };
  for (const char* name : safe) EXPECT_FALSE(WindowsUnsafeRelative(name)) << "[" << name << "]";
}

TEST(EqualsIgnoringAsciiCaseTest, FoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"C:\\Program Files\\LX", "c:\\program files\\lx", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},  // non-ASCII letters keep their case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace lxu
