/*
 * Runs the path resolver on a real folder tree in a temporary directory, with one group of paths
 * for each outcome: found, not found and refused.
 */
#include "server/served_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace lxu::server {
namespace {
namespace fs = std::filesystem;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

TEST(ServedFile, MapsPathsBelowTheRootAndRefusesTheRest) {
  TempDir dir;
  const std::string root = dir / "root";
  WriteFile(root + "/app/packages/a.zip", "zip");
  WriteFile(dir / "secret.txt", "secret");
  // The link leads to the parent of the root, so "/escape/secret.txt" names a file that exists and
  // has no ".." part; only the check after link resolution can refuse it.
  fs::create_directory_symlink(dir.path(), root + "/escape");
  fs::create_symlink(root + "/app/packages/a.zip", root + "/app/alias.zip");
  const std::string canonical_zip = fs::canonical(root + "/app/packages/a.zip").string();

  for (const char* good : {"/app/packages/a.zip", "//app/./packages//a.zip", "/app/alias.zip"}) {
    auto file = ResolveServedFile(root, good);
    EXPECT_TRUE(file.ok()) << good << ": " << file.err.ToString();
    EXPECT_EQ(file.value, canonical_zip) << good;
  }
  for (const char* missing :
       {"/app/packages/b.zip", "/app/packages", "/", "/app/packages/a.zip/x"}) {
    auto file = ResolveServedFile(root, missing);
    EXPECT_TRUE(file.err.IsNotFound()) << missing << ": " << file.err.ToString();
  }
  // The explicit length keeps the NUL inside the string: 19 characters of path, the NUL and 4 of
  // ".txt" make 24.
  const std::string nul("/app/packages/a.zip\0.txt", 24);
  // "/app/packages/../a.zip" would stay below the root, yet it is refused, since one ".." part is
  // enough.
  for (const std::string& refused :
       std::vector<std::string>{"/../secret.txt", "/app/../../secret.txt", "/app/packages/../a.zip",
                                "/escape/secret.txt", "app/packages/a.zip", "/..", nul}) {
    auto file = ResolveServedFile(root, refused);
    EXPECT_FALSE(file.ok()) << refused;
    EXPECT_FALSE(file.err.IsNotFound()) << refused << ": " << file.err.ToString();
    EXPECT_TRUE(file.value.empty()) << refused;
  }
}

}  // namespace
}  // namespace lxu::server
