/*
 * Checks the version parser, the product name check, the path and URL builders and the search for
 * the newest version. The first three tests work on strings alone; the last builds a small release
 * tree in a temporary folder and removes it at the end.
 */
#include "publish/release_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

namespace lxu::publish {
namespace {
namespace fs = std::filesystem;

TEST(ReleaseLayout, VersionTexts) {
  EXPECT_EQ(VersionNumbers("1.2.3.4"), (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
  // Leading zeros are allowed, and the last number is the largest that fits 64 bits; the list
  // below has the next one up, which must fail.
  EXPECT_EQ(VersionNumbers("01.0.0.18446744073709551615"),
            (std::array<std::uint64_t, 4>{1, 0, 0, 18446744073709551615u}));
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.x", "1.2.3.4 ", " 1.2.3.4",
        "+1.2.3.4", "-1.2.3.4", "1.2.3.18446744073709551616", "1/2.3.4", "../1.2.3"}) {
    EXPECT_FALSE(IsVersion(bad)) << bad;
  }
}

TEST(ReleaseLayout, ProductNames) {
  for (const char* good : {"app", "Demo App", "app-1.x", "...", "ünïcode"})
    EXPECT_TRUE(IsSafeProductName(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b", "line\nbreak", "tab\t"}) {
    EXPECT_FALSE(IsSafeProductName(bad)) << bad;
  }
  // The length is given because a plain C string would end at the NUL and leave "nul", which is a
  // good name.
  EXPECT_FALSE(IsSafeProductName(std::string_view("nul\0byte", 8)));
}

TEST(ReleaseLayout, PathsAndUrls) {
  EXPECT_EQ(ProductDir("/srv", "app"), "/srv/app");
  EXPECT_EQ(PackagesDir("/srv", "app"), "/srv/app/packages");
  EXPECT_EQ(ManifestPath("/srv", "app", "1.0.0.1"), "/srv/app/1.0.0.1/manifest.json");
  EXPECT_EQ(LatestPath("/srv", "app"), "/srv/app/latest.json");
  EXPECT_EQ(PackageName("a.dll", "0123"), "a.dll-0123.zip");
  EXPECT_EQ(EncodeUrlSegment("My App+1/%~._-"), "My%20App%2B1%2F%25~._-");
  EXPECT_EQ(EncodeUrlSegment("\xC3\xBC"), "%C3%BC");
}

TEST(ReleaseLayout, NewestVersionIsTheHighestNumberWithAManifest) {
  std::string pattern = (fs::temp_directory_path() / "lxu-layout-XXXXXX").string();
  // mkdtemp writes the real name over the X's in pattern, so out may only be taken from it
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path out = pattern;
  auto publish = [&](const std::string& folder, bool with_manifest) {
    fs::create_directories(out / "app" / folder);
    if (with_manifest) std::ofstream(out / "app" / folder / "manifest.json") << "{}";
  };
  EXPECT_TRUE(NewestVersion(out.string(), "app").err.IsNotFound());
  publish("1.0.0.9", true);
  publish("1.0.0.10", true);
  publish("2.0.0.0", false);  // no manifest: not published
  publish("9.9.9", true);     // not a version
  publish("packages", false);
  auto newest = NewestVersion(out.string(), "app");
  EXPECT_TRUE(newest.ok()) << newest.err.ToString();
  EXPECT_EQ(newest.value, "1.0.0.10");
  EXPECT_TRUE(NewestVersion(out.string(), "other").err.IsNotFound());
  fs::remove_all(out);
}

}  // namespace
}  // namespace lxu::publish
