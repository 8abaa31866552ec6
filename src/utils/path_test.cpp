#include "utils/path.h"

#include <gtest/gtest.h>

#include "platform/system_paths.h"

namespace lxu {
namespace {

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
    EXPECT_EQ(BuildLogPathUnder(c.base, c.product), c.want) << c.base << " " << c.product;
  }
}

TEST(BuildLogPathTest, BelowTheUsersConfigFolder) {
  const auto home = platform::HomeDirectory();
  ASSERT_TRUE(home.ok()) << home.err.ToString();
  EXPECT_EQ(BuildLogPath("lx-product"), home.value + "/.config/lx-product/logs/update.log");
  EXPECT_EQ(BuildLogPath(""), home.value + "/.config/logs/update.log");
}

}  // namespace
}  // namespace lxu
