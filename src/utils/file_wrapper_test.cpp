#include "utils/file_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "utils/directory_wrapper.h"

namespace lxu::file_wrapper {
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

bool Present(const std::string& path) { return platform::Lstat(path).ok(); }

TEST(FileCopy, TruncatesALongerDestination) {
  TempDir dir;
  WriteFile(dir / "new", "short");
  WriteFile(dir / "old", "a much longer previous content");
  ASSERT_EQ(chmod((dir / "old").c_str(), 0600), 0);
  ASSERT_EQ(chmod((dir / "new").c_str(), 0755), 0);
  CaptureLog log;
  ASSERT_TRUE(Copy(dir / "new", dir / "old").ok());
  EXPECT_EQ(ReadFile(dir / "old"), "short");
  EXPECT_EQ(platform::Stat(dir / "old").value.mode, 0600);  // an existing file keeps its mode
  EXPECT_THAT(log.lines(),
              ElementsAre(LogLine{Level::kInfo, "copy file [" + (dir / "new") + "] to [" + (dir / "old") + "]."}));

  ASSERT_TRUE(Copy(dir / "new", dir / "created").ok());
  EXPECT_EQ(ReadFile(dir / "created"), "short");
  EXPECT_EQ(platform::Stat(dir / "created").value.mode, 0666 & ~Umask());
}

TEST(FileCopy, LargeContentArrivesWhole) {
  TempDir dir;
  std::string content(5 * 1024 * 1024 + 3, '\0');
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
  EXPECT_FALSE(Present(dir / "dst"));
  EXPECT_FALSE(Copy(dir / "src", dir / "no/such/dir/dst").ok());
  EXPECT_TRUE(log.lines().empty());
  // The bytes cannot be read: the line is still written, and the failure returned.
  const Error err = Copy(dir.str(), dir / "dst");
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(log.messages(), ElementsAre("copy file [" + dir.str() + "] to [" + (dir / "dst") + "]."));
}

TEST(FileRemove, MissingAndDirectoriesSucceedUnchanged) {
  TempDir dir;
  WriteFile(dir / "sub/inner", "x");
  WriteFile(dir / "target", "t");
  WriteFile(dir / "file", "f");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);

  EXPECT_TRUE(Remove(dir / "missing").ok());
  EXPECT_TRUE(Remove(dir / "file/below").ok());
  EXPECT_TRUE(Remove(dir / "sub").ok());
  EXPECT_EQ(ReadFile(dir / "sub/inner"), "x");
  EXPECT_TRUE(Remove(dir / "file").ok());
  EXPECT_FALSE(Present(dir / "file"));
  // A link goes, never what it points to.
  EXPECT_TRUE(Remove(dir / "link").ok());
  EXPECT_TRUE(Remove(dir / "dirlink").ok());
  EXPECT_FALSE(Present(dir / "link"));
  EXPECT_FALSE(Present(dir / "dirlink"));
  EXPECT_EQ(ReadFile(dir / "target"), "t");
  EXPECT_EQ(ReadFile(dir / "sub/inner"), "x");

  WriteFile(dir / "again", "");
  DeleteFileIfExist(dir / "again");
  DeleteFileIfExist(dir / "again");
  EXPECT_FALSE(Present(dir / "again"));
}

TEST(FileTests, ReadableWritableExists) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool readable;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"rw", 0644, true, true}, {"r", 0444, true, false}, {"w", 0200, false, true}, {"none", 0, false, false}};
  for (const Case& c : cases) {
    WriteFile(dir / c.name, "");
    ASSERT_EQ(chmod((dir / c.name).c_str(), c.mode), 0);
    EXPECT_EQ(IsReadable(dir / c.name), c.readable) << c.name;
    EXPECT_EQ(IsWritable(dir / c.name), c.writable) << c.name;
    EXPECT_TRUE(Exists(dir / c.name)) << c.name;
  }
  ASSERT_EQ(symlink("rw", (dir / "link").c_str()), 0);
  EXPECT_TRUE(IsReadable(dir / "link"));
  for (const std::string& path : {dir.str(), dir / "missing"}) {
    EXPECT_FALSE(IsReadable(path)) << path;
    EXPECT_FALSE(IsWritable(path)) << path;
  }
  EXPECT_TRUE(Exists(dir.str()));
  EXPECT_FALSE(Exists(dir / "missing"));
  EXPECT_TRUE(NotExists(dir / "missing"));
  EXPECT_TRUE(NotExists(dir / "rw/below"));
  EXPECT_FALSE(NotExists(dir / "rw"));
}

TEST(FileTests, UnexaminableCountsAsPresentForFilesOnly) {
  if (geteuid() == 0) GTEST_SKIP() << "root can examine entries in any folder";
  TempDir dir;
  WriteFile(dir / "locked/f", "x");
  ASSERT_EQ(chmod((dir / "locked").c_str(), 0600), 0);  // no search right: entries cannot be examined
  EXPECT_TRUE(Exists(dir / "locked/f"));
  EXPECT_FALSE(NotExists(dir / "locked/f"));
  EXPECT_FALSE(directory_wrapper::Exists(dir / "locked/f"));
  EXPECT_TRUE(directory_wrapper::NotExists(dir / "locked/f"));
  EXPECT_FALSE(Remove(dir / "locked/f").ok());
}

TEST(EnsureBaseDir, CreatesMissingParentsOnce) {
  TempDir dir;
  CaptureLog log;
  EnsureBaseDir(dir / "LxUpdateTemp/pkg/a.zip");
  EXPECT_THAT(log.lines(),
              ElementsAre(LogLine{Level::kInfo, "directory create completed: " + (dir / "LxUpdateTemp/pkg")}));
  EXPECT_EQ(platform::Stat(dir / "LxUpdateTemp").value.mode, 0755 & ~Umask());
  EXPECT_EQ(platform::Stat(dir / "LxUpdateTemp/pkg").value.mode, 0755 & ~Umask());

  log.Clear();
  EnsureBaseDir(dir / "LxUpdateTemp/pkg/b.zip");
  EXPECT_TRUE(log.lines().empty());

  WriteFile(dir / "file", "");
  EnsureBaseDir(dir / "file/sub/c.zip");
  const auto lines = log.lines();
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
  const std::vector<Case> cases = {
      {"*.bak", "a.bak", true},
      {"*.bak", ".bak", true},
      {"*.bak", ".hidden.bak", true},
      {"*.bak", "a.bak.txt", false},
      {"*.bak", "a/b.bak", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},
      {"*x", "xxx", true},
      {"?.bak", "é.bak", true},
      {"?", "/", false},
      {"[a-c]1", "b1", true},
      {"[a-c]1", "d1", false},
      {"[^a-c]1", "d1", true},
      {"[!]", "!", true},
      {"[\\]]", "]", true},
      {"[*]", "*", true},
      {"[é]", "é", true},
      {"\\*.bak", "*.bak", true},
      {"\\*.bak", "a.bak", false},
      {"a[", "a", std::nullopt},
      {"[", "", std::nullopt},
      {"[]", "x", std::nullopt},
      {"[^]", "x", std::nullopt},
      {"[a-]", "a", std::nullopt},
      {"[-a]", "a", std::nullopt},
      {"x\\", "x", std::nullopt},
      {"*[", "zzz", std::nullopt},
      {"no*match[", "other", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (!c.want) {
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
  ASSERT_EQ(symlink(outside.str().c_str(), (dir / "dlink").c_str()), 0);
  auto got = Glob(dir / "d*/*.bak");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got.value, ElementsAre(dir / "d1/f.bak", dir / "d2/g.bak"));
  // A directory named as it is may be reached through a link.
  EXPECT_THAT(Glob(dir / "dlink/*.bak").value, ElementsAre(dir / "dlink/h.bak"));
  // Without pattern characters: the path when something is there.
  EXPECT_THAT(Glob(dir / "d1").value, ElementsAre(dir / "d1"));
  EXPECT_TRUE(Glob(dir / "nothing").value.empty());
  EXPECT_TRUE(Glob(dir / "missing/*.bak").value.empty());
  EXPECT_EQ(Glob(dir / "[/*.bak").err.message(), "syntax error in pattern");
}

class DeleteFilesWithExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a.bak", "b.txt", ".hidden.bak", "sub/c.bak", "sub/c.txt", "sub/deeper/d.bak",
                             "x.bak/e.bak", "x.bak/keep"}) {
      WriteFile(root / file, file);
    }
    WriteFile(outside / "f.bak", "outside");
    WriteFile(outside / "target.bak", "outside");
    ASSERT_EQ(symlink(outside.str().c_str(), (root / "out").c_str()), 0);
    ASSERT_EQ(symlink((outside / "target.bak").c_str(), (root / "zlink.bak").c_str()), 0);
  }

  std::vector<std::string> Deleted(const std::vector<std::string>& relatives) {
    std::vector<std::string> lines;
    for (const auto& relative : relatives) lines.push_back("deleted: " + (root / relative));
    return lines;
  }

  TempDir root;
  TempDir outside;
};

TEST_F(DeleteFilesWithExtensionTest, RecursiveOwnMatchesFirstThenSubdirectoriesInNameOrder) {
  CaptureLog log;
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
}

TEST_F(DeleteFilesWithExtensionTest, NotRecursiveStaysInTheDirectory) {
  CaptureLog log;
  DeleteFilesWithExtension(root / "sub", ".bak", false);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"deleted: " + (root / "sub/c.bak")});
  EXPECT_TRUE(Present(root / "sub/deeper/d.bak"));
  EXPECT_TRUE(Present(root / "a.bak"));
}

TEST_F(DeleteFilesWithExtensionTest, MissingDirectoryLogsNothing) {
  CaptureLog log;
  DeleteFilesWithExtension(root / "missing", ".bak", true);
  DeleteFilesWithExtension(root / "b.txt", ".bak", true);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeleteFilesWithExtensionTest, PatternCharactersKeepTheirMeaning) {
  WriteFile(root / "v1/one.bak", "");
  WriteFile(root / "v[1]/two.bak", "");
  CaptureLog log;
  // "[1]" is a class: it names v1, not the folder called "v[1]".
  DeleteFilesWithExtension(root / "v[1]", ".bak", false);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"deleted: " + (root / "v1/one.bak")});
  EXPECT_TRUE(Present(root / "v[1]/two.bak"));

  log.Clear();
  DeleteFilesWithExtension(root.str(), ".ba[", true);
  EXPECT_THAT(log.lines(), ElementsAre(LogLine{Level::kError, "syntax error in pattern"}));
  EXPECT_TRUE(Present(root / "a.bak"));

  log.Clear();
  DeleteFilesWithExtension(root.str(), ".?ak", false);
  EXPECT_EQ(log.messages(), Deleted({".hidden.bak", "a.bak", "x.bak", "zlink.bak"}));
}

TEST(DeleteFilesWithExtension, FailedDeletionIsLoggedAndTheRestGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  TempDir dir;
  WriteFile(dir / "a/locked.bak", "");
  WriteFile(dir / "b/free.bak", "");
  ASSERT_EQ(chmod((dir / "a").c_str(), 0555), 0);
  CaptureLog log;
  DeleteFilesWithExtension(dir.str(), ".bak", true);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_THAT(lines[0].msg, ::testing::StartsWith("delete error: "));
  EXPECT_EQ(lines[1], (LogLine{Level::kInfo, "deleted: " + (dir / "b/free.bak")}));
}

}  // namespace
}  // namespace lxu::file_wrapper
