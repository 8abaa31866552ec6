#include "utils/directory_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace lxu::directory_wrapper {
namespace {

using lxu::testing::CaptureLog;
using lxu::testing::LogLine;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;
using ::testing::ElementsAre;

std::intptr_t Umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<std::intptr_t>(mask);
}

std::intptr_t ModeOf(const std::string& path) { return platform::Lstat(path).value.mode; }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : platform::ListDirectory(dir, false).value) names.push_back(entry.name);
  return names;
}

struct PathCase {
  std::string in;
  std::string want;
};

TEST(PathHelpers, CleanBothFlavours) {
  const std::vector<PathCase> cases = {
      {"", "."},           {"/", "/"},         {"a/b/", "a/b"},     {"a//b", "a/b"},       {"./a/./b/.", "a/b"},
      {"a/../b", "b"},     {"a/b/../..", "."}, {"../a", "../a"},    {"a/../../b", "../b"}, {"/../a", "/a"},
      {"/a/b/../../..", "/"}, {"..", ".."},    {"a\\b/../c", "c"},  {"a/b\\..", "a/b\\.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanSlash(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
  }
}

TEST(PathHelpers, JoinDirAndBase) {
  EXPECT_EQ(JoinSlash("/root", "current/bin"), "/root/current/bin");
  EXPECT_EQ(JoinSlash("/root/", "/x//y/"), "/root/x/y");
  EXPECT_EQ(JoinSlash("C:\\Apps\\Tool", "current/bin"), "C:\\Apps\\Tool/current/bin");
  EXPECT_EQ(JoinSlash("", "a/../b"), "b");
  EXPECT_EQ(JoinSlash("a", ""), "a");
  EXPECT_EQ(JoinSlash("", ""), "");
  EXPECT_EQ(Join("/tmp/x", "*.bak"), "/tmp/x/*.bak");
  EXPECT_EQ(Join("/tmp/x", "*/"), "/tmp/x/*");
  EXPECT_EQ(Join("", "*.bak"), "*.bak");

  const std::vector<PathCase> dirs = {{"", "."},       {"a", "."},    {"/a", "/"},         {"/a/b", "/a"},
                                      {"/a/b/", "/a/b"}, {"a//b", "a"}, {"/a/../b/c", "/b"}, {"/", "/"}};
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;
  const std::vector<PathCase> bases = {{"", "."}, {"/", "/"}, {"a", "a"}, {"/a/b", "b"}, {"/a/b//", "b"}, {"a/.", "."}};
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
}

TEST(PathHelpers, SeparatorAndNormalisation) {
  EXPECT_EQ(EnsureSeparator(""), "/");
  EXPECT_EQ(EnsureSeparator("/a"), "/a/");
  EXPECT_EQ(EnsureSeparator("/a/"), "/a/");
  EXPECT_EQ(EnsureSeparator("a\\"), "a\\/");
  EXPECT_EQ(NormalizePath("a\\b\\\\c/d"), "a/b//c/d");
  EXPECT_EQ(NormalizePath(""), "");
}

TEST(GetOrCreate, ExistingIsReturnedAsItIs) {
  TempDir dir;
  WriteFile(dir / "current/bin/app", "x");
  ASSERT_EQ(chmod((dir / "current/bin").c_str(), 0700), 0);
  CaptureLog log;
  auto got = GetOrCreate(dir.str() + "/", "./current//bin/");
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value, dir / "current/bin");
  EXPECT_EQ(ModeOf(dir / "current/bin"), 0700);
  EXPECT_THAT(Names(dir.str()), ElementsAre("current"));
  EXPECT_THAT(Names(dir / "current/bin"), ElementsAre("app"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(GetOrCreate, MissingLevelsAreMade) {
  TempDir dir;
  auto got = GetOrCreate(dir.str(), "a/b/../c/d");
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value, dir / "a/c/d");
  for (const char* level : {"a", "a/c", "a/c/d"}) EXPECT_EQ(ModeOf(dir / level), 0777 & ~Umask()) << level;
  EXPECT_THAT(Names(dir / "a"), ElementsAre("c"));
}

TEST(GetOrCreate, FailureGivesNoPath) {
  TempDir dir;
  WriteFile(dir / "file", "");
  auto got = GetOrCreateDir(dir / "file/sub");
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(GetOrCreateDir(dir / "file").value, dir / "file");  // exists, whatever it is
}

TEST(DirectoryCopy, MissingSourceCreatesNothing) {
  TempDir dir;
  CaptureLog log;
  const Error err = Copy(dir / "missing", dir / "dest/sub");
  EXPECT_EQ(err.message(), "source directory not exist");
  EXPECT_TRUE(Names(dir.str()).empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(DirectoryCopy, TreeInNameOrderWithDirectoryModes) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "secret/data", "outside");
  const std::string src = dir / "current";
  WriteFile(src + "/b.dll", "bbb");
  WriteFile(src + "/a.exe", "aaa");
  WriteFile(src + "/lib/x.so.1", "x1");
  WriteFile(src + "/lib/private/p", "p");
  ASSERT_EQ(symlink("x.so.1", (src + "/lib/x.so").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), (src + "/lib/escape").c_str()), 0);
  ASSERT_EQ(chmod((src + "/a.exe").c_str(), 0700), 0);
  ASSERT_EQ(chmod((src + "/lib/private").c_str(), 0700), 0);
  ASSERT_EQ(chmod((src + "/lib").c_str(), 0750), 0);
  ASSERT_EQ(chmod(src.c_str(), 0755), 0);
  // A file already in the destination is overwritten; others there are left alone.
  WriteFile(dir / "1.0.0.1/b.dll", "old and longer");
  WriteFile(dir / "1.0.0.1/stale", "stale");

  CaptureLog log;
  const std::string dest = dir / "1.0.0.1";
  ASSERT_TRUE(Copy(src + "/", dest + "//").ok());

  EXPECT_THAT(log.messages(), ElementsAre("copy file [" + src + "/a.exe] to [" + dest + "/a.exe].",
                                          "copy file [" + src + "/b.dll] to [" + dest + "/b.dll].",
                                          "copy file [" + src + "/lib/private/p] to [" + dest + "/lib/private/p].",
                                          "copy file [" + src + "/lib/x.so.1] to [" + dest + "/lib/x.so.1]."));
  EXPECT_EQ(ReadFile(dest + "/a.exe"), "aaa");
  EXPECT_EQ(ReadFile(dest + "/b.dll"), "bbb");
  EXPECT_EQ(ReadFile(dest + "/stale"), "stale");
  EXPECT_EQ(ReadFile(dest + "/lib/private/p"), "p");
  EXPECT_EQ(ModeOf(dest + "/lib"), 0750 & ~Umask());
  EXPECT_EQ(ModeOf(dest + "/lib/private"), 0700 & ~Umask());
  // File modes are not carried over.
  EXPECT_EQ(ModeOf(dest + "/a.exe"), 0666 & ~Umask());
  // Links come over as links to the same target; the outside folder is not copied.
  EXPECT_EQ(platform::ReadLink(dest + "/lib/x.so").value, "x.so.1");
  EXPECT_EQ(ReadFile(dest + "/lib/x.so"), "x1");
  EXPECT_EQ(platform::ReadLink(dest + "/lib/escape").value, outside / "secret");
  EXPECT_EQ(ReadFile(src + "/lib/x.so.1"), "x1");

  // Copying again replaces the links in place.
  EXPECT_TRUE(Copy(src, dest).ok());
  EXPECT_EQ(platform::ReadLink(dest + "/lib/x.so").value, "x.so.1");
}

TEST(DirectoryCopy, SourceNamedThroughALinkAndFirstFailureEnds) {
  TempDir dir;
  WriteFile(dir / "real/a", "a");
  WriteFile(dir / "real/b", "b");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "current").c_str()), 0);
  CaptureLog log;
  ASSERT_TRUE(Copy(dir / "current", dir / "copy").ok());
  EXPECT_THAT(Names(dir / "copy"), ElementsAre("a", "b"));

  // "b" cannot be written over a directory of that name: the copy stops there, "a" stays copied.
  WriteFile(dir / "real/c", "c");
  ASSERT_EQ(mkdir((dir / "blocked").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir / "blocked/b").c_str(), 0777), 0);
  const Error err = Copy(dir / "real", dir / "blocked");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(dir / "blocked/a"), "a");
  EXPECT_TRUE(platform::Lstat(dir / "blocked/c").err.IsNotFound());
}

TEST(DirectoryRemove, DeletesTheTreeButNothingBehindLinks) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "keep", "keep");
  WriteFile(dir / "LxUpdateTemp/a.zip", "z");
  WriteFile(dir / "LxUpdateTemp/sub/b.zip", "z");
  ASSERT_EQ(symlink(outside.str().c_str(), (dir / "LxUpdateTemp/sub/out").c_str()), 0);

  CaptureLog log;
  Remove(dir / "LxUpdateTemp");
  EXPECT_THAT(log.lines(), ElementsAre(LogLine{Level::kInfo, "remove download files begin"},
                                       LogLine{Level::kInfo, "remove download files end"}));
  EXPECT_FALSE(Exists(dir / "LxUpdateTemp"));
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");

  log.Clear();
  Remove("");
  Remove(dir / "LxUpdateTemp");
  EXPECT_TRUE(log.lines().empty());
}

TEST(DirectoryRemove, FailureIsLoggedBetweenBeginAndEnd) {
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  TempDir dir;
  WriteFile(dir / "stage/locked/f", "");
  WriteFile(dir / "stage/z", "");
  ASSERT_EQ(chmod((dir / "stage/locked").c_str(), 0555), 0);
  CaptureLog log;
  Remove(dir / "stage");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].msg, "remove download files begin");
  EXPECT_EQ(lines[1].level, Level::kError);
  EXPECT_THAT(lines[1].msg, ::testing::StartsWith("error removing download files: "));
  EXPECT_EQ(lines[2].msg, "remove download files end");
  EXPECT_FALSE(Exists(dir / "stage/z"));
}

TEST(DirectoryExists, AnyKindOfEntry) {
  TempDir dir;
  WriteFile(dir / "f", "");
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  for (const std::string& path : {dir.str(), dir / "f", dir / "dangling"}) {
    EXPECT_TRUE(Exists(path)) << path;
    EXPECT_FALSE(NotExists(path)) << path;
  }
  for (const std::string& path : {dir / "missing", dir / "f/x", std::string()}) {
    EXPECT_FALSE(Exists(path)) << path;
    EXPECT_TRUE(NotExists(path)) << path;
  }
}

TEST(InstallDirectories, ExecuteDirAndAppData) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(GetExecuteDir(), exe.substr(0, exe.rfind('/')));

  EXPECT_EQ(AppDataPathForHome("/home/u"), "/home/u/.config");
  EXPECT_EQ(AppDataPathForHome("/home/u/"), "/home/u/.config");
  CaptureLog log;
  auto app_data = GetAppDataPath();
  auto home = platform::HomeDirectory();
  ASSERT_EQ(app_data.ok(), home.ok());
  if (home.ok()) {
    EXPECT_EQ(app_data.value, AppDataPathForHome(home.value));
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace lxu::directory_wrapper
