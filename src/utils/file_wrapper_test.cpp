/*
 * Runs the file helpers on real temporary trees and checks what they return, what they leave on
 * disk and, in many cases, which log lines they write. Tests that look at the log start a
 * CaptureLog after building their tree and clear it between steps, so that the lines compared come
 * from the calls being checked. Differences between platforms are gathered in the small functions
 * at the top, which turn one written expectation into the mode or path the running system gives.
 * Checks that need symbolic links come behind a skip placed after the link-free ones, because
 * GTEST_SKIP leaves the test at once.
 */
#include "utils/file_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "support/capture_log.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"
#include "utils/directory_wrapper.h"

namespace lxu::file_wrapper {
namespace {

using lxu::testing::CaptureLog;
using lxu::testing::LogLine;
using lxu::testing::ReadFile;
using lxu::testing::SymlinksMissing;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;
using ::testing::ElementsAre;

// A constant rather than a macro, so both branches of the tests that use it are compiled on every
// platform; #ifdef remains where the calls themselves exist on one side only.
constexpr bool kWindows = platform::kPathSeparator == '\\';

std::intptr_t Umask() {
#ifdef _WIN32
  return 0;  // nothing masks the modes Windows reports
#else
  // POSIX umask can be read only by setting it, so it is set to 0 and put back at once. The mask
  // belongs to the whole process: no other thread should create files between the two calls.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<std::intptr_t>(mask);
#endif
}

// Examines the entry itself, so a link counts as present even when its target is gone. Any failure
// to examine reads as absent, unlike file_wrapper::Exists, which reports an entry it has no right
// to examine as existing.
bool Present(const std::string& path) { return platform::Lstat(path).ok(); }

// chmod; on Windows only the owner's write bit counts, as the read-only attribute.
bool SetMode(const std::string& path, std::intptr_t mode) {
  // The error_code overload does not throw for a refused change; callers get false and stop at
  // their ASSERT_TRUE.
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), ec);
  return !ec;
}

// What a file made or changed with `mode` reports: Windows keeps only the read-only attribute.
std::intptr_t FileMode(std::intptr_t mode) {
  // 0600 and 0755 both carry the owner's write bit and give 0666; 0444 lacks it and stays 0444.
  if (kWindows) return (mode & 0200) != 0 ? 0666 : 0444;
  // With a mask of 022, 0666 becomes 0644 and 0600 stays as it is. The system does not apply the
  // mask to chmod, so for modes set that way this holds as long as the mask takes away none of
  // their bits.
  return mode & ~Umask();
}
// Folders on Windows take no mode at all.
std::intptr_t FolderMode(std::intptr_t mode) { return kWindows ? 0777 : mode & ~Umask(); }

bool MakeLink(const std::string& target, const std::string& path) {
  return platform::CreateSymlink(target, path).ok();
}

// `base` followed by `relative` with "/" as the platform's separator: the paths the helpers build.
std::string Under(const std::string& base, std::string relative) {
  // Only the relative part is rewritten, on a by-value copy; `base` is used as given. On Windows
  // "sub/c.bak" becomes "sub\c.bak".
  for (char& c : relative) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return base + platform::kPathSeparator + relative;
}

// The new content has 5 bytes and the old one 30, so a copy that did not truncate would leave 25
// old bytes at the end. The source's mode differs from both expected modes, which on POSIX would
// show it being carried over.
TEST(FileCopy, TruncatesALongerDestination) {
  TempDir dir;
  WriteFile(dir / "new", "short");
  WriteFile(dir / "old", "a much longer previous content");
  ASSERT_TRUE(SetMode(dir / "old", 0600));
  ASSERT_TRUE(SetMode(dir / "new", 0755));
  CaptureLog log;
  ASSERT_TRUE(Copy(dir / "new", dir / "old").ok());
  EXPECT_EQ(ReadFile(dir / "old"), "short");
  // An existing file keeps its mode.
  EXPECT_EQ(platform::Stat(dir / "old").value.mode, FileMode(0600));
  EXPECT_THAT(log.lines(),
              ElementsAre(LogLine{Level::kInfo, "copy file [" + (dir / "new") + "] to [" + (dir / "old") + "]."}));

  ASSERT_TRUE(Copy(dir / "new", dir / "created").ok());
  EXPECT_EQ(ReadFile(dir / "created"), "short");
  EXPECT_EQ(platform::Stat(dir / "created").value.mode, FileMode(0666));
}

TEST(FileCopy, LargeContentArrivesWhole) {
  TempDir dir;
  // The 3 extra bytes make the size no multiple of a power-of-two buffer, so a copy in such blocks
  // has to handle a short last piece.
  std::string content(5 * 1024 * 1024 + 3, '\0');
  // 251 is prime, so the pattern does not line up with power-of-two blocks: offset 4096 holds 80,
  // not 0. A block lost, repeated or moved therefore changes the content, which equal blocks would
  // hide.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  WriteFile(dir / "big", content);
  CaptureLog log;
  ASSERT_TRUE(Copy(dir / "big", dir / "copy").ok());
  EXPECT_EQ(ReadFile(dir / "copy"), content);
}

TEST(FileCopy, Failures) {
  TempDir dir;
  WriteFile(dir / "src", "x");
  CaptureLog log;
  // Opening fails: nothing is created and nothing is logged.
  EXPECT_TRUE(Copy(dir / "missing", dir / "dst").IsNotFound());
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(Present(dir / "dst"));
  // Copy does not create missing parents; that is what EnsureBaseDir is for.
  EXPECT_FALSE(Copy(dir / "src", dir / "no/such/dir/dst").ok());
  EXPECT_TRUE(log.lines().empty());
  // POSIX lets a directory be opened for reading and fails only at the read, so this failure comes
  // later than the two above. Whether the destination exists by then is checked on Windows only.
  const Error err = Copy(dir.str(), dir / "dst");
  EXPECT_FALSE(err.ok());
  if (kWindows) {
    // A folder does not open as a file on Windows: that is the opening failure above.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(Present(dir / "dst"));
  } else {
    // The bytes cannot be read: the line is still written, and the failure returned.
    EXPECT_THAT(log.messages(),
                ElementsAre("copy file [" + dir.str() + "] to [" + (dir / "dst") + "]."));
  }
}

TEST(FileRemove, MissingAndDirectoriesSucceedUnchanged) {
  TempDir dir;
  WriteFile(dir / "sub/inner", "x");
  WriteFile(dir / "target", "t");
  WriteFile(dir / "file", "f");
  // An empty text means links can be made; otherwise it holds the reason that the skip message
  // repeats.
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    ASSERT_TRUE(MakeLink(dir / "target", dir / "link"));
    ASSERT_TRUE(MakeLink(dir / "sub", dir / "dirlink"));
  }

  EXPECT_TRUE(Remove(dir / "missing").ok());
  // A regular file stands where a directory is needed. POSIX reports this with a different error
  // from a plain missing entry, yet it must count as nothing there.
  EXPECT_TRUE(Remove(dir / "file/below").ok());
  EXPECT_TRUE(Remove(dir / "sub").ok());
  EXPECT_EQ(ReadFile(dir / "sub/inner"), "x");
  EXPECT_TRUE(Remove(dir / "file").ok());
  EXPECT_FALSE(Present(dir / "file"));

  WriteFile(dir / "again", "");
  DeleteFileIfExist(dir / "again");
  // The second call meets a path that is already gone and must do nothing.
  DeleteFileIfExist(dir / "again");
  EXPECT_FALSE(Present(dir / "again"));
  if (!no_links.empty()) GTEST_SKIP() << "removing links not tried: " << no_links;

  // A link goes, never what it points to.
  EXPECT_TRUE(Remove(dir / "link").ok());
  // The link is examined, not its target; following it would find a directory and leave the link
  // in place, as with "sub" above.
  EXPECT_TRUE(Remove(dir / "dirlink").ok());
  EXPECT_FALSE(Present(dir / "link"));
  EXPECT_FALSE(Present(dir / "dirlink"));
  EXPECT_EQ(ReadFile(dir / "target"), "t");
  EXPECT_EQ(ReadFile(dir / "sub/inner"), "x");
}

TEST(FileTests, ReadableWritableExists) {
  TempDir dir;
  struct Case {
    const char* name;
    std::intptr_t mode;
    bool readable;
    bool writable;
  };
  // The expected values follow the mode bits, not the rights of the current user, so the table
  // also holds for root: "none" is unreadable even there.
  const std::vector<Case> cases = {
      {"rw", 0644, true, true}, {"r", 0444, true, false}, {"w", 0200, false, true}, {"none", 0, false, false}};
  for (const Case& c : cases) {
    WriteFile(dir / c.name, "");
    ASSERT_TRUE(SetMode(dir / c.name, c.mode));
    // Windows files are always readable; the owner's write bit is the read-only attribute.
    EXPECT_EQ(IsReadable(dir / c.name), kWindows || c.readable) << c.name;
    EXPECT_EQ(IsWritable(dir / c.name), c.writable) << c.name;
    EXPECT_TRUE(Exists(dir / c.name)) << c.name;
  }
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    // The relative target is resolved from the folder that holds the link, not from the working
    // directory.
    ASSERT_TRUE(MakeLink("rw", dir / "link"));
    EXPECT_TRUE(IsReadable(dir / "link"));
  }
  // The directory has read and write bits of its own but is no regular file, so both answers are
  // false, as for a missing path.
  for (const std::string& path : {dir.str(), dir / "missing"}) {
    EXPECT_FALSE(IsReadable(path)) << path;
    EXPECT_FALSE(IsWritable(path)) << path;
  }
  EXPECT_TRUE(Exists(dir.str()));
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_TRUE(NotExists(dir / "missing"));
  EXPECT_TRUE(NotExists(dir / "rw/below"));
  EXPECT_FALSE(NotExists(dir / "rw"));
  if (!no_links.empty()) GTEST_SKIP() << "reading through a link not tried: " << no_links;
}

TEST(FileTests, UnexaminableCountsAsPresentForFilesOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows folders have no search permission to take away";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root can examine entries in any folder";
#endif
  TempDir dir;
  WriteFile(dir / "locked/f", "x");
  // Mode 0600 on a folder lets its names be listed but not looked up, so examining "f" fails for
  // lack of rights rather than because nothing is there.
  ASSERT_TRUE(SetMode(dir / "locked", 0600));  // no search right: entries cannot be examined
  EXPECT_TRUE(Exists(dir / "locked/f"));
  EXPECT_FALSE(NotExists(dir / "locked/f"));
  // The directory helpers answer the other way round for the same path: what cannot be examined
  // does not exist for them.
  EXPECT_FALSE(directory_wrapper::Exists(dir / "locked/f"));
  EXPECT_TRUE(directory_wrapper::NotExists(dir / "locked/f"));
  // Success here would claim that the file is gone, so the error of examining it has to come back.
  EXPECT_FALSE(Remove(dir / "locked/f").ok());
}

TEST(EnsureBaseDir, CreatesMissingParentsOnce) {
  TempDir dir;
  CaptureLog log;
  // Two levels are missing, but one line is logged, naming the deepest. The last component is
  // taken as a file name and not created.
  EnsureBaseDir(dir / "LxUpdateTemp/pkg/a.zip");
  EXPECT_THAT(log.lines(),
              ElementsAre(LogLine{Level::kInfo, "directory create completed: " +
                                                    Under(dir.str(), "LxUpdateTemp/pkg")}));
  EXPECT_EQ(platform::Stat(dir / "LxUpdateTemp").value.mode, FolderMode(0755));
  EXPECT_EQ(platform::Stat(dir / "LxUpdateTemp/pkg").value.mode, FolderMode(0755));

  log.Clear();
  EnsureBaseDir(dir / "LxUpdateTemp/pkg/b.zip");
  EXPECT_TRUE(log.lines().empty());

  WriteFile(dir / "file", "");
  EnsureBaseDir(dir / "file/sub/c.zip");
  const auto lines = log.lines();
  // An ASSERT, because the checks below index the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_THAT(lines[0].msg, ::testing::HasSubstr(dir / "file"));
}

TEST(Match, PatternTable) {
  struct Case {
    const char* pattern;
    const char* name;
    std::optional<bool> want;  // nullopt: malformed
  };
  // These rows hold on every platform. "*x" against "xxx" needs the star to take two characters,
  // so stopping at the first fit would fail. "é" is several bytes in UTF-8 but one character for
  // "?" and for a class. "[!]" is an ordinary class, since only "^" negates. "no*match[" must fail
  // although "other" already differs at its first letter: the pattern is checked to its end,
  // whatever the name.
  std::vector<Case> cases = {
      {"*.bak", "a.bak", true},
      {"*.bak", ".bak", true},
      {"*.bak", ".hidden.bak", true},
      {"*.bak", "a.bak.txt", false},
      {"*", "", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},
      {"*x", "xxx", true},
      {"?.bak", "é.bak", true},
      {"[a-c]1", "b1", true},
      {"[a-c]1", "d1", false},
      {"[^a-c]1", "d1", true},
      {"[!]", "!", true},
      {"[*]", "*", true},
      {"[é]", "é", true},
      {"a[", "a", std::nullopt},
      {"[", "", std::nullopt},
      {"[]", "x", std::nullopt},
      {"[^]", "x", std::nullopt},
      {"[a-]", "a", std::nullopt},
      {"[-a]", "a", std::nullopt},
      {"*[", "zzz", std::nullopt},
      {"no*match[", "other", std::nullopt},
  };
  // The separator ends what "*" and "?" take; the backslash quotes only where it does not separate.
  const std::vector<Case> slash_separates = {
      {"*.bak", "a/b.bak", false},
      {"*", "a/b", false},
      {"?", "/", false},
      {"[\\]]", "]", true},
      {"\\*.bak", "*.bak", true},
      {"\\*.bak", "a.bak", false},
      {"x\\", "x", std::nullopt},
  };
  // Here the class in "[\\]]" holds just the backslash and closes at the first bracket; the second
  // bracket is plain, so the name needs both characters. In the table above the same pattern is a
  // class holding the closing bracket.
  const std::vector<Case> backslash_separates = {
      {"*.bak", "a\\b.bak", false},
      {"*", "a\\b", false},
      {"?", "\\", false},
      {"*", "a/b", true},
      {"?", "/", true},
      {"[\\]]", "\\]", true},
      {"\\*.bak", "*.bak", false},
      {"x\\", "x\\", true},
  };
  const auto& own = kWindows ? backslash_separates : slash_separates;
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (!c.want) {
      // The exact text matters, because DeleteFilesWithExtension logs it unchanged.
      EXPECT_EQ(got.err.message(), "syntax error in pattern") << c.pattern;
    } else {
      ASSERT_TRUE(got.ok()) << c.pattern << " " << got.err.ToString();
      EXPECT_EQ(got.value, *c.want) << c.pattern << " vs " << c.name;
    }
  }
}

TEST(Glob, ExpandedDirectoriesAreNotFollowedThroughLinks) {
  TempDir dir;
  TempDir outside;
  WriteFile(dir / "d1/f.bak", "");
  WriteFile(dir / "d2/g.bak", "");
  WriteFile(outside / "h.bak", "");
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    ASSERT_TRUE(MakeLink(outside.str(), dir / "dlink"));
  }
  // "d*" also fits "dlink", whose "h.bak" would appear as a third result if links found by
  // matching were searched.
  auto got = Glob(Under(dir.str(), "d*/*.bak"));
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got.value, ElementsAre(Under(dir.str(), "d1/f.bak"), Under(dir.str(), "d2/g.bak")));
  // Without pattern characters: the path when something is there.
  EXPECT_THAT(Glob(dir / "d1").value, ElementsAre(dir / "d1"));
  EXPECT_TRUE(Glob(dir / "nothing").value.empty());
  EXPECT_TRUE(Glob(Under(dir.str(), "missing/*.bak")).value.empty());
  // The malformed part is the directory, and it is an error rather than an empty result.
  EXPECT_EQ(Glob(Under(dir.str(), "[/*.bak")).err.message(), "syntax error in pattern");
  if (!no_links.empty()) GTEST_SKIP() << "globbing through a link not tried: " << no_links;

  // A directory named as it is may be reached through a link.
  EXPECT_THAT(Glob(Under(dir.str(), "dlink/*.bak")).value,
              ElementsAre(Under(dir.str(), "dlink/h.bak")));
}

// Without links (Windows without the privilege) the tree has no "out" and no "zlink.bak", and the
// tests that count on them skip once the rest is checked.
class DeleteFilesWithExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a.bak", "b.txt", ".hidden.bak", "sub/c.bak", "sub/c.txt", "sub/deeper/d.bak",
                             "x.bak/e.bak", "x.bak/keep"}) {
      // Each file holds its own relative path, so a surviving file can be checked against its
      // name.
      WriteFile(root / file, file);
    }
    // Both outside files carry the suffix being deleted, so following a link would make them
    // disappear.
    WriteFile(outside / "f.bak", "outside");
    WriteFile(outside / "target.bak", "outside");
    if (no_links.empty()) {
      ASSERT_TRUE(MakeLink(outside.str(), root / "out"));
      ASSERT_TRUE(MakeLink(outside / "target.bak", root / "zlink.bak"));
    }
  }

  // The log lines for deleting these, in this order; the link is left out when there is none.
  std::vector<std::string> Deleted(const std::vector<std::string>& relatives) {
    std::vector<std::string> lines;
    for (const auto& relative : relatives) {
      // On a system without links the entry was never made, so no line may be expected for it.
      if (relative == "zlink.bak" && !no_links.empty()) continue;
      lines.push_back("deleted: " + Under(root.str(), relative));
    }
    return lines;
  }

  const std::string no_links = SymlinksMissing();
  TempDir root;
  TempDir outside;
};

TEST_F(DeleteFilesWithExtensionTest, RecursiveOwnMatchesFirstThenSubdirectoriesInNameOrder) {
  CaptureLog log;
  // Names compare by character, which puts ".hidden.bak" before "a.bak". The matches of "sub" come
  // before those of "sub/deeper", and the whole of "sub" before "x.bak", which is visited as a
  // directory after having been listed as a match.
  DeleteFilesWithExtension(root.str(), ".bak", true);
  // x.bak matches too; Remove leaves a directory alone and reports success.
  EXPECT_EQ(log.messages(), Deleted({".hidden.bak", "a.bak", "x.bak", "zlink.bak", "sub/c.bak", "sub/deeper/d.bak",
                                     "x.bak/e.bak"}));
  for (const char* gone : {"a.bak", ".hidden.bak", "sub/c.bak", "sub/deeper/d.bak", "x.bak/e.bak", "zlink.bak"}) {
    EXPECT_FALSE(Present(root / gone)) << gone;
  }
  for (const char* kept : {"b.txt", "sub/c.txt", "x.bak/keep"}) EXPECT_EQ(ReadFile(root / kept), kept);
  // Nothing behind the links is touched.
  EXPECT_EQ(ReadFile(outside / "f.bak"), "outside");
  EXPECT_EQ(ReadFile(outside / "target.bak"), "outside");
  if (!no_links.empty()) GTEST_SKIP() << "links in the tree not tried: " << no_links;
}

TEST_F(DeleteFilesWithExtensionTest, NotRecursiveStaysInTheDirectory) {
  CaptureLog log;
  DeleteFilesWithExtension(root / "sub", ".bak", false);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"deleted: " + Under(root.str(), "sub/c.bak")});
  EXPECT_TRUE(Present(root / "sub/deeper/d.bak"));
  EXPECT_TRUE(Present(root / "a.bak"));
}

TEST_F(DeleteFilesWithExtensionTest, MissingDirectoryLogsNothing) {
  CaptureLog log;
  DeleteFilesWithExtension(root / "missing", ".bak", true);
  // A file given in place of the directory is passed over just as silently as a missing one.
  DeleteFilesWithExtension(root / "b.txt", ".bak", true);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeleteFilesWithExtensionTest, PatternCharactersKeepTheirMeaning) {
  WriteFile(root / "v1/one.bak", "");
  WriteFile(root / "v[1]/two.bak", "");
  CaptureLog log;
  // "[1]" is a class: it names v1, not the folder called "v[1]".
  DeleteFilesWithExtension(root / "v[1]", ".bak", false);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"deleted: " + Under(root.str(), "v1/one.bak")});
  // The folder really named "v[1]" is not reached, even though its exact path was passed.
  EXPECT_TRUE(Present(root / "v[1]/two.bak"));

  log.Clear();
  // The pattern becomes "*.ba[". One line is expected although the call is recursive and the tree
  // has subdirectories, so the error must not be repeated for each of them.
  DeleteFilesWithExtension(root.str(), ".ba[", true);
  EXPECT_THAT(log.lines(), ElementsAre(LogLine{Level::kError, "syntax error in pattern"}));
  EXPECT_TRUE(Present(root / "a.bak"));

  log.Clear();
  // "?" in the suffix stands for one character, so "*.?ak" finds the same entries as ".bak" would;
  // without recursion "sub" and the inside of "x.bak" are left out.
  DeleteFilesWithExtension(root.str(), ".?ak", false);
  EXPECT_EQ(log.messages(), Deleted({".hidden.bak", "a.bak", "x.bak", "zlink.bak"}));
  if (!no_links.empty()) GTEST_SKIP() << "a link among the matches not tried: " << no_links;
}

TEST(DeleteFilesWithExtension, FailedDeletionIsLoggedAndTheRestGoesOn) {
  TempDir dir;
  // "a" sorts before "b", so the failure comes first and the second line proves that the run went
  // on after it.
  WriteFile(dir / "a/locked.bak", "");
  WriteFile(dir / "b/free.bak", "");
#ifdef _WIN32
  // A read-only folder does not protect its entries on Windows; a file open without delete
  // sharing does.
  std::ifstream held(dir / "a/locked.bak");
  // The stream must stay open until after the deletion, so it lives to the end of the test.
  ASSERT_TRUE(held.is_open());
#else
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  // On POSIX, deleting an entry needs write permission on its folder, not on the file. Reading and
  // searching stay allowed, so the file is still found and only its removal fails.
  ASSERT_TRUE(SetMode(dir / "a", 0555));
#endif
  CaptureLog log;
  DeleteFilesWithExtension(dir.str(), ".bak", true);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_THAT(lines[0].msg, ::testing::StartsWith("delete error: "));
  EXPECT_EQ(lines[1], (LogLine{Level::kInfo, "deleted: " + Under(dir.str(), "b/free.bak")}));
}

}  // namespace
}  // namespace lxu::file_wrapper
