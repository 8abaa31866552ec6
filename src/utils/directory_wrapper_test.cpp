/*
 * Checks the directory helpers against real files in temporary folders, and the pure path
 * functions against tables of spellings. Expectations are mostly written once and adjusted to the
 * platform through kWindows, Native or FolderMode. The disk tests build a tree, call one function
 * and then look at what is on disk; several also start a CaptureLog after the setup, so that only
 * the call's own log lines are compared. Where symbolic links cannot be made, the link steps are
 * left out and the skip is reported only after the other checks have run.
 */
#include "utils/directory_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <stdlib.h>  // _pgmptr
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "support/capture_log.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"

namespace lxu::directory_wrapper {
namespace {

using lxu::testing::CaptureLog;
using lxu::testing::LogLine;
using lxu::testing::ReadFile;
using lxu::testing::SymlinksMissing;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;
using ::testing::ElementsAre;

constexpr bool kWindows = platform::kPathSeparator == '\\';

// The mask can only be read by setting it, so it is zeroed for a moment and put back. It belongs
// to the whole process: a file that another thread created in between would get unmasked
// permissions.
std::intptr_t Umask() {
#ifdef _WIN32
  return 0;  // nothing masks the modes Windows reports
#else
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<std::intptr_t>(mask);
#endif
}

// Lstat does not follow links, so a link would report its own mode. The error is not looked at, so
// this is for paths that should exist.
std::intptr_t ModeOf(const std::string& path) { return platform::Lstat(path).value.mode; }

// What a folder made or changed with `mode` reports: Windows folders take no mode.
std::intptr_t FolderMode(std::intptr_t mode) { return kWindows ? 0777 : mode & ~Umask(); }

// chmod; on Windows only the owner's write bit counts, as the read-only attribute.
bool SetMode(const std::string& path, std::intptr_t mode) {
  std::error_code ec;
  // The error_code overload turns a failure into the return value instead of an exception, so
  // callers can stop the test with ASSERT_TRUE.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), ec);
  return !ec;
}

bool MakeLink(const std::string& target, const std::string& path) {
  return platform::CreateSymlink(target, path).ok();
}

// The path with "/" as the platform's separator, for the paths the platform rules build.
std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return path;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // The loop binds to a member of the temporary result, which keeps the whole result alive until
  // the loop ends. Entries stay in the listing's order, and ElementsAre compares in order.
  for (const auto& entry : platform::ListDirectory(dir, false).value) names.push_back(entry.name);
  return names;
}

struct PathCase {
  std::string in;
  std::string want;
};

TEST(PathHelpers, CleanBothFlavours) {
  struct Case {
    std::string in;
    std::string slash;    // CleanSlash everywhere, and Clean on POSIX
    std::string windows;  // Clean on Windows: both separators, a drive kept in front
  };
  // The last rows show where the two rule sets part. In "a\b/../c" the slash rules see the
  // elements "a\b", ".." and "c", so ".." takes away "a\b" and "c" is left; the Windows rules see
  // "a", "b", ".." and "c", which gives "a\c". In "C:\x/../y" the slash rules drop "C:\x" as one
  // element, while the Windows rules keep the drive and its root and drop only "x".
  const std::vector<Case> cases = {
      {"", ".", "."},
      {"/", "/", "\\"},
      {"a/b/", "a/b", "a\\b"},
      {"a//b", "a/b", "a\\b"},
      {"./a/./b/.", "a/b", "a\\b"},
      {"a/../b", "b", "b"},
      {"a/b/../..", ".", "."},
      {"../a", "../a", "..\\a"},
      {"a/../../b", "../b", "..\\b"},
      {"/../a", "/a", "\\a"},
      {"/a/b/../../..", "/", "\\"},
      {"..", "..", ".."},
      {"a\\b/../c", "c", "a\\c"},
      {"a/b\\..", "a/b\\..", "a"},
      {"C:\\x/../y", "y", "C:\\y"},
      {"C:", "C:", "C:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanSlash(c.in), c.slash) << c.in;
    EXPECT_EQ(Clean(c.in), kWindows ? c.windows : c.slash) << c.in;
  }
}

TEST(PathHelpers, JoinDirAndBase) {
  EXPECT_EQ(JoinSlash("/root", "current/bin"), "/root/current/bin");
  // Plain joining gives "/root///x//y/"; cleaning then reduces the run of slashes and drops the
  // last one.
  EXPECT_EQ(JoinSlash("/root/", "/x//y/"), "/root/x/y");
  EXPECT_EQ(JoinSlash("C:\\Apps\\Tool", "current/bin"), "C:\\Apps\\Tool/current/bin");
  EXPECT_EQ(JoinSlash("", "a/../b"), "b");
  EXPECT_EQ(JoinSlash("a", ""), "a");
  // Two empty parts give an empty text, unlike CleanSlash(""), which gives ".".
  EXPECT_EQ(JoinSlash("", ""), "");
  EXPECT_EQ(Join("/tmp/x", "*.bak"), Native("/tmp/x/*.bak"));
  EXPECT_EQ(Join("/tmp/x", "*/"), Native("/tmp/x/*"));
  EXPECT_EQ(Join("", "*.bak"), "*.bak");

  // Dir cuts after the last separator and cleans what is in front. "/a/b/" therefore gives "/a/b",
  // because the element after its last slash is empty, and "/a/../b/c" gives "/b".
  const std::vector<PathCase> dirs = {{"", "."},       {"a", "."},    {"/a", "/"},         {"/a/b", "/a"},
                                      {"/a/b/", "/a/b"}, {"a//b", "a"}, {"/a/../b/c", "/b"}, {"/", "/"}};
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), Native(c.want)) << c.in;
  // Base drops trailing separators but does not clean first: "a/." gives ".", where cleaning
  // beforehand would have given "a".
  const std::vector<PathCase> bases = {{"", "."}, {"/", "/"}, {"a", "a"}, {"/a/b", "b"}, {"/a/b//", "b"}, {"a/.", "."}};
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), Native(c.want)) << c.in;
  if (kWindows) {
    // A drive stays in front of what the helpers take apart.
    EXPECT_EQ(Join("C:\\Apps", "Tool"), "C:\\Apps\\Tool");
    EXPECT_EQ(Dir("C:\\a"), "C:\\");
    // "C:a" is relative to the drive's current folder, so its parent is "C:" without a separator;
    // "C:\" would be a different place.
    EXPECT_EQ(Dir("C:a"), "C:");
    EXPECT_EQ(Dir("C:/a/b"), "C:\\a");
    EXPECT_EQ(Base("C:\\a\\b.exe"), "b.exe");
    EXPECT_EQ(Base("C:\\"), "\\");
  }
}

TEST(PathHelpers, SeparatorAndNormalisation) {
  if (kWindows) {
    EXPECT_EQ(EnsureSeparator(""), "\\");
    EXPECT_EQ(EnsureSeparator("C:\\a"), "C:\\a\\");
    EXPECT_EQ(EnsureSeparator("C:\\a\\"), "C:\\a\\");
    // Only the platform's own separator counts as an ending, so a slash at the end still gets a
    // backslash after it.
    EXPECT_EQ(EnsureSeparator("a/"), "a/\\");
  } else {
    EXPECT_EQ(EnsureSeparator(""), "/");
    EXPECT_EQ(EnsureSeparator("/a"), "/a/");
    EXPECT_EQ(EnsureSeparator("/a/"), "/a/");
    EXPECT_EQ(EnsureSeparator("a\\"), "a\\/");
  }
  // Only Linux turns backslashes into slashes; Windows keeps manifest paths as they are.
  EXPECT_EQ(NormalizePath("a\\b\\\\c/d"), kWindows ? "a\\b\\\\c/d" : "a/b//c/d");
  EXPECT_EQ(NormalizePath(""), "");
}

TEST(GetOrCreate, ExistingIsReturnedAsItIs) {
  TempDir dir;
  WriteFile(dir / "current/bin/app", "x");
  // A mode other than the one new folders get makes it visible if the call changed or remade the
  // existing folder.
  ASSERT_TRUE(SetMode(dir / "current/bin", 0700));
  CaptureLog log;
  auto got = GetOrCreate(dir.str() + "/", "./current//bin/");
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  // Joined with "/" on every platform.
  EXPECT_EQ(got.value, dir.str() + "/current/bin");
  EXPECT_EQ(ModeOf(dir / "current/bin"), kWindows ? 0777 : 0700);
  EXPECT_THAT(Names(dir.str()), ElementsAre("current"));
  EXPECT_THAT(Names(dir / "current/bin"), ElementsAre("app"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(GetOrCreate, MissingLevelsAreMade) {
  TempDir dir;
  // The path is cleaned before anything is created. "a/b/../c/d" becomes "a/c/d", so "b" must not
  // appear on disk, which the listing of "a" at the end confirms.
  auto got = GetOrCreate(dir.str(), "a/b/../c/d");
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value, dir.str() + "/a/c/d");
  for (const char* level : {"a", "a/c", "a/c/d"}) {
    // Every new level gets 0777 less the umask, not just the last one: under a umask of 022 each
    // reports 0755.
    EXPECT_EQ(ModeOf(dir / level), FolderMode(0777)) << level;
  }
  EXPECT_THAT(Names(dir / "a"), ElementsAre("c"));
}

TEST(GetOrCreate, FailureGivesNoPath) {
  TempDir dir;
  WriteFile(dir / "file", "");
  // A regular file stands where a parent directory is needed, so creation has to fail, and the
  // value must be empty so that no caller goes on with an unusable path.
  auto got = GetOrCreateDir(dir / "file/sub");
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(GetOrCreateDir(dir / "file").value, dir / "file");  // exists, whatever it is
}

TEST(DirectoryCopy, MissingSourceCreatesNothing) {
  TempDir dir;
  CaptureLog log;
  // The destination has a missing parent as well, so the empty listing below proves that not even
  // "dest" was made before the source was examined.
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
  // Without links the rest of the copy is still checked; the links' part is skipped at the end.
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    ASSERT_TRUE(MakeLink("x.so.1", src + "/lib/x.so"));
    ASSERT_TRUE(MakeLink(outside / "secret", src + "/lib/escape"));
  }
  // The modes differ on purpose. 0750 and 0700 show that each folder gets its own source mode,
  // while 0700 on a file must not survive: the copy is opened with 0666, giving 0644 under a umask
  // of 022.
  ASSERT_TRUE(SetMode(src + "/a.exe", 0700));
  ASSERT_TRUE(SetMode(src + "/lib/private", 0700));
  ASSERT_TRUE(SetMode(src + "/lib", 0750));
  ASSERT_TRUE(SetMode(src, 0755));
  // A file already in the destination is overwritten; others there are left alone.
  WriteFile(dir / "1.0.0.1/b.dll", "old and longer");
  WriteFile(dir / "1.0.0.1/stale", "stale");

  CaptureLog log;
  const std::string dest = dir / "1.0.0.1";
  // Extra separators at the end of either path must not show up in the logged names or change
  // where files land.
  ASSERT_TRUE(Copy(src + "/", dest + "//").ok());

  // The whole log is compared, so this also shows that folders and links write no line. "b.dll"
  // was written first, yet "a.exe" comes first; "lib/private" is finished before "lib/x.so.1".
  EXPECT_THAT(
      log.messages(),
      ElementsAre(
          "copy file [" + src + Native("/a.exe] to [") + dest + Native("/a.exe]."),
          "copy file [" + src + Native("/b.dll] to [") + dest + Native("/b.dll]."),
          "copy file [" + src + Native("/lib/private/p] to [") + dest + Native("/lib/private/p]."),
          "copy file [" + src + Native("/lib/x.so.1] to [") + dest + Native("/lib/x.so.1].")));
  EXPECT_EQ(ReadFile(dest + "/a.exe"), "aaa");
  // The old content was longer than "bbb", so a copy that did not truncate the file would leave a
  // tail here.
  EXPECT_EQ(ReadFile(dest + "/b.dll"), "bbb");
  EXPECT_EQ(ReadFile(dest + "/stale"), "stale");
  EXPECT_EQ(ReadFile(dest + "/lib/private/p"), "p");
  EXPECT_EQ(ModeOf(dest + "/lib"), FolderMode(0750));
  EXPECT_EQ(ModeOf(dest + "/lib/private"), FolderMode(0700));
  // File modes are not carried over.
  EXPECT_EQ(ModeOf(dest + "/a.exe"), 0666 & ~Umask());
  EXPECT_EQ(ReadFile(src + "/lib/x.so.1"), "x1");
  if (!no_links.empty()) GTEST_SKIP() << no_links;

  // Links come over as links to the same target; the outside folder is not copied.
  EXPECT_EQ(platform::ReadLink(dest + "/lib/x.so").value, "x.so.1");
  // The target is relative, so the new link resolves to the copy's own "x.so.1" and not back into
  // the source.
  EXPECT_EQ(ReadFile(dest + "/lib/x.so"), "x1");
  EXPECT_EQ(platform::ReadLink(dest + "/lib/escape").value, outside / "secret");

  // Copying again replaces the links in place.
  EXPECT_TRUE(Copy(src, dest).ok());
  EXPECT_EQ(platform::ReadLink(dest + "/lib/x.so").value, "x.so.1");
}

TEST(DirectoryCopy, SourceNamedThroughALinkAndFirstFailureEnds) {
  TempDir dir;
  WriteFile(dir / "real/a", "a");
  WriteFile(dir / "real/b", "b");
  const std::string no_links = SymlinksMissing();
  CaptureLog log;
  if (no_links.empty()) {
    // The source itself may be a link and is followed, while links found below it are only made
    // again.
    ASSERT_TRUE(MakeLink(dir / "real", dir / "current"));
    ASSERT_TRUE(Copy(dir / "current", dir / "copy").ok());
    EXPECT_THAT(Names(dir / "copy"), ElementsAre("a", "b"));
  }

  // "b" cannot be written over a directory of that name: the copy stops there, "a" stays copied.
  WriteFile(dir / "real/c", "c");
  ASSERT_TRUE(std::filesystem::create_directory(dir / "blocked"));
  // A folder named "b" cannot be opened for writing as a file, which makes the second of the three
  // copies fail.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "blocked/b"));
  const Error err = Copy(dir / "real", dir / "blocked");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(dir / "blocked/a"), "a");
  // Entries go in the order "a", "b", "c", so the failure at "b" must keep "c" from being tried.
  EXPECT_TRUE(platform::Lstat(dir / "blocked/c").err.IsNotFound());
  if (!no_links.empty()) GTEST_SKIP() << "copying through a link not tried: " << no_links;
}

TEST(DirectoryRemove, DeletesTheTreeButNothingBehindLinks) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "keep", "keep");
  WriteFile(dir / "LxUpdateTemp/a.zip", "z");
  WriteFile(dir / "LxUpdateTemp/sub/b.zip", "z");
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    // If removal followed this link, it would delete "keep" in the other temporary folder.
    ASSERT_TRUE(MakeLink(outside.str(), dir / "LxUpdateTemp/sub/out"));
  }

  CaptureLog log;
  Remove(dir / "LxUpdateTemp");
  EXPECT_THAT(log.lines(), ElementsAre(LogLine{Level::kInfo, "remove download files begin"},
                                       LogLine{Level::kInfo, "remove download files end"}));
  EXPECT_FALSE(Exists(dir / "LxUpdateTemp"));
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");

  log.Clear();
  // An empty path and a tree that is already gone both return before the "begin" line is logged.
  Remove("");
  Remove(dir / "LxUpdateTemp");
  EXPECT_TRUE(log.lines().empty());
  if (!no_links.empty()) GTEST_SKIP() << "removal past a link not tried: " << no_links;
}

TEST(DirectoryRemove, FailureIsLoggedBetweenBeginAndEnd) {
  TempDir dir;
  WriteFile(dir / "stage/locked/f", "");
  WriteFile(dir / "stage/z", "");
#ifdef _WIN32
  // A read-only folder does not protect its entries on Windows; a file open without delete
  // sharing does.
  std::ifstream held(dir / "stage/locked/f");
  ASSERT_TRUE(held.is_open());
#else
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  // Deleting an entry needs write permission on its folder, not on the file, so 0555 on "locked"
  // protects "f".
  ASSERT_TRUE(SetMode(dir / "stage/locked", 0555));
#endif
  CaptureLog log;
  Remove(dir / "stage");
  const auto lines = log.lines();
  // One error line is expected, although "locked" and "stage" cannot be removed either once "f"
  // stays. The check is fatal because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].msg, "remove download files begin");
  EXPECT_EQ(lines[1].level, Level::kError);
  EXPECT_THAT(lines[1].msg, ::testing::StartsWith("error removing download files: "));
  EXPECT_EQ(lines[2].msg, "remove download files end");
  // One entry that cannot be deleted does not save the rest of the tree.
  EXPECT_FALSE(Exists(dir / "stage/z"));
}

TEST(DirectoryExists, AnyKindOfEntry) {
  TempDir dir;
  WriteFile(dir / "f", "");
  const std::string no_links = SymlinksMissing();
  std::vector<std::string> present = {dir.str(), dir / "f"};
  if (no_links.empty()) {
    ASSERT_TRUE(MakeLink("nowhere", dir / "dangling"));
    // A link without a target still counts as present, because the entry itself is examined and
    // not what it points to.
    present.push_back(dir / "dangling");
  }
  for (const std::string& path : present) {
    EXPECT_TRUE(Exists(path)) << path;
    EXPECT_FALSE(NotExists(path)) << path;
  }
  // A name below a regular file and the empty path count as missing, just like a plain absent
  // name.
  for (const std::string& path : {dir / "missing", dir / "f/x", std::string()}) {
    EXPECT_FALSE(Exists(path)) << path;
    EXPECT_TRUE(NotExists(path)) << path;
  }
  if (!no_links.empty()) GTEST_SKIP() << "a dangling link not tried: " << no_links;
}

TEST(InstallDirectories, ExecuteDirAndAppData) {
#ifdef _WIN32
  // The C runtime's own record of the executable's full path.
  ASSERT_NE(_pgmptr, nullptr);
  const std::string exe = _pgmptr;
#else
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
#endif
  // Cutting in front of the last separator leaves no trailing one: "/opt/t/app" would give
  // "/opt/t".
  EXPECT_EQ(GetExecuteDir(), exe.substr(0, exe.rfind(platform::kPathSeparator)));

  if (kWindows) {
    EXPECT_EQ(AppDataPathForHome("C:\\Users\\u"), "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(AppDataPathForHome("C:\\Users\\u\\"), "C:\\Users\\u\\AppData\\Roaming");
  } else {
    EXPECT_EQ(AppDataPathForHome("/home/u"), "/home/u/.config");
    EXPECT_EQ(AppDataPathForHome("/home/u/"), "/home/u/.config");
  }
  CaptureLog log;
  auto app_data = GetAppDataPath();
  auto home = platform::HomeDirectory();
  // An account without a home is accepted, as long as both calls fail together.
  ASSERT_EQ(app_data.ok(), home.ok());
  if (home.ok()) {
    EXPECT_EQ(app_data.value, AppDataPathForHome(home.value));
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace lxu::directory_wrapper
