#include "platform/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace lxu::platform {
namespace {

using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

std::string Pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return content;
}

TEST(CopyFileContents, CopiesRegularFilesWholly) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3 * 1024 * 1024 + 17}}) {
    const std::string content = Pattern(size);
    WriteFile(dir / "in", content);
    auto in = OpenForReading(dir / "in");
    auto out = OpenForWriting(dir / "out", 0666);
    ASSERT_TRUE(in.ok() && out.ok());
    ASSERT_TRUE(CopyFileContents(in.value.get(), out.value.get()).ok()) << size;
    EXPECT_EQ(ReadFile(dir / "out"), content) << size;
  }
}

TEST(CopyFileContents, StartsAtTheCurrentPositions) {
  TempDir dir;
  WriteFile(dir / "in", "0123456789");
  auto in = OpenForReading(dir / "in");
  auto out = OpenForWriting(dir / "out", 0666);
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_EQ(lseek(in.value.get(), 4, SEEK_SET), 4);
  ASSERT_EQ(write(out.value.get(), "ab", 2), 2);
  ASSERT_TRUE(CopyFileContents(in.value.get(), out.value.get()).ok());
  EXPECT_EQ(ReadFile(dir / "out"), "ab456789");
}

TEST(CopyFileContents, FallsBackWhereTheKernelCannotCopy) {
  TempDir dir;
  // A pipe cannot take part in an in-kernel file copy.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::string content = Pattern(200000);
  std::thread writer([&] {
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = write(write_end.get(), content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    write_end = UniqueFd();
  });
  auto out = OpenForWriting(dir / "out", 0666);
  ASSERT_TRUE(out.ok());
  const Error err = CopyFileContents(read_end.get(), out.value.get());
  writer.join();
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(ReadFile(dir / "out"), content);

  // Files of virtual file systems report no size; their content must still arrive.
  auto status = OpenForReading("/proc/self/status");
  auto copy = OpenForWriting(dir / "status", 0666);
  ASSERT_TRUE(status.ok() && copy.ok());
  ASSERT_TRUE(CopyFileContents(status.value.get(), copy.value.get()).ok());
  EXPECT_NE(ReadFile(dir / "status").find("Name:"), std::string::npos);
}

TEST(CopyFileContents, ReportsReadFailures) {
  TempDir dir;
  auto in = OpenForReading(dir.str());  // a directory opens, but cannot be read
  auto out = OpenForWriting(dir / "out", 0666);
  ASSERT_TRUE(in.ok() && out.ok());
  const Error err = CopyFileContents(in.value.get(), out.value.get());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("directory"), std::string::npos) << err.message();
}

TEST(Sync, FilesAndDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(SyncFile(dir / "f").ok());
  EXPECT_TRUE(SyncDirectory(dir.str()).ok());
  const Error missing = SyncFile(dir / "missing");
  EXPECT_TRUE(missing.IsNotFound()) << missing.ToString();
  EXPECT_EQ(missing.message().rfind("open " + (dir / "missing") + ": ", 0), 0u) << missing.message();
  EXPECT_TRUE(SyncDirectory(dir / "missing").IsNotFound());
  EXPECT_FALSE(SyncDirectory(dir / "f").ok());
}

TEST(Examine, KindsAndNotFound) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

  auto file = Stat(dir / "f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value.type, FileType::kRegular);
  EXPECT_EQ(file.value.mode, 0640);
  EXPECT_EQ(file.value.size, 3);
  EXPECT_EQ(Stat(dir / "link").value.type, FileType::kRegular);
  EXPECT_EQ(Lstat(dir / "link").value.type, FileType::kSymlink);
  EXPECT_EQ(Stat(dir.str()).value.type, FileType::kDirectory);
  EXPECT_TRUE(Stat(dir / "dangling").err.IsNotFound());
  EXPECT_TRUE(Lstat(dir / "dangling").ok());
  EXPECT_TRUE(Lstat(dir / "missing").err.IsNotFound());
  // A file where a directory is expected: nothing is there either.
  EXPECT_TRUE(Lstat(dir / "f/x").err.IsNotFound());
}

TEST(ListDirectory, SortedWithTypesAndLinksNotFollowedOnRequest) {
  TempDir dir;
  WriteFile(dir / "b", "");
  WriteFile(dir / "a/x", "");
  WriteFile(dir / "B", "");
  WriteFile(dir / ".h", "");
  ASSERT_EQ(symlink("a", (dir / "l").c_str()), 0);

  auto listed = ListDirectory(dir.str(), false);
  ASSERT_TRUE(listed.ok()) << listed.err.ToString();
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& entry : listed.value) got.emplace_back(entry.name, entry.type);
  const std::vector<std::pair<std::string, FileType>> want = {{".h", FileType::kRegular},
                                                              {"B", FileType::kRegular},
                                                              {"a", FileType::kDirectory},
                                                              {"b", FileType::kRegular},
                                                              {"l", FileType::kSymlink}};
  EXPECT_EQ(got, want);

  EXPECT_EQ(ListDirectory(dir / "l", true).value.size(), 1u);
  EXPECT_FALSE(ListDirectory(dir / "l", false).ok());
  EXPECT_TRUE(ListDirectory(dir / "missing", true).err.IsNotFound());
}

TEST(CreateDirectories, MakesEveryLevelOnce) {
  TempDir dir;
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_TRUE(CreateDirectories(dir / "a/b/c/", 0750).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(Stat(dir / level).value.mode, 0750 & ~static_cast<std::intptr_t>(mask)) << level;
  }
  EXPECT_TRUE(CreateDirectories(dir / "a/b", 0700).ok());
  EXPECT_EQ(Stat(dir / "a/b").value.mode, 0750 & ~static_cast<std::intptr_t>(mask));  // kept as it was
  WriteFile(dir / "f", "");
  EXPECT_FALSE(CreateDirectories(dir / "f", 0700).ok());
  EXPECT_FALSE(CreateDirectories(dir / "f/g", 0700).ok());
}

TEST(RemoveTree, DeletesLinksNeverTheirTargets) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "keep/file", "outside");
  WriteFile(dir / "tree/a/b/c", "x");
  WriteFile(dir / "tree/f", "y");
  ASSERT_EQ(symlink(outside.str().c_str(), (dir / "tree/a/to_outside").c_str()), 0);
  ASSERT_EQ(symlink((outside / "keep/file").c_str(), (dir / "tree/file_link").c_str()), 0);

  ASSERT_TRUE(RemoveTree(dir / "tree").ok());
  EXPECT_TRUE(Lstat(dir / "tree").err.IsNotFound());
  EXPECT_EQ(ReadFile(outside / "keep/file"), "outside");

  // The tree named through a link: only the link goes.
  ASSERT_EQ(symlink(outside.str().c_str(), (dir / "link").c_str()), 0);
  ASSERT_TRUE(RemoveTree(dir / "link").ok());
  EXPECT_TRUE(Lstat(dir / "link").err.IsNotFound());
  EXPECT_EQ(ReadFile(outside / "keep/file"), "outside");

  EXPECT_TRUE(RemoveTree(dir / "missing").ok());
  EXPECT_TRUE(RemoveTree("").ok());
}

TEST(RemoveTree, GoesOnPastWhatCannotBeDeleted) {
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  TempDir dir;
  WriteFile(dir / "tree/a/stuck", "");
  WriteFile(dir / "tree/b", "");
  WriteFile(dir / "tree/c/d", "");
  ASSERT_EQ(chmod((dir / "tree/a").c_str(), 0555), 0);
  const Error err = RemoveTree(dir / "tree");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("stuck"), std::string::npos) << err.message();
  EXPECT_TRUE(Lstat(dir / "tree/a/stuck").ok());
  EXPECT_TRUE(Lstat(dir / "tree/b").err.IsNotFound());
  EXPECT_TRUE(Lstat(dir / "tree/c").err.IsNotFound());
}

TEST(Links, ReadAndCreate) {
  TempDir dir;
  const std::string long_target(600, 'x');
  ASSERT_TRUE(CreateSymlink(long_target, dir / "l").ok());
  EXPECT_EQ(ReadLink(dir / "l").value, long_target);
  EXPECT_FALSE(CreateSymlink("y", dir / "l").ok());
  EXPECT_FALSE(ReadLink(dir.str()).ok());
  WriteFile(dir / "f", "");
  ASSERT_TRUE(RemoveFile(dir / "l").ok());
  EXPECT_TRUE(RemoveFile(dir / "l").IsNotFound());
  EXPECT_FALSE(RemoveFile(dir.str()).ok());
}

}  // namespace
}  // namespace lxu::platform
