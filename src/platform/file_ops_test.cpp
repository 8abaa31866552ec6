/*
 * Exercises the file operations on real files in temporary directories, checking results through
 * separate helpers and the standard library where possible. The tests share no state: each one
 * that touches files builds its own TempDir. Platform differences are handled by small wrappers,
 * `kWindows` and conditional blocks. Where only part of a test needs symbolic links, those checks
 * mostly come last, behind a GTEST_SKIP, so the rest still runs on systems that cannot make links.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_output.h"
#include "platform/system_paths.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"

namespace lxu::platform {
namespace {

using lxu::testing::ReadFile;
using lxu::testing::SymlinksMissing;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// A plain constant lets both branches of a check compile everywhere; the conditional blocks are
// kept for calls that exist on one system only.
constexpr bool kWindows = kPathSeparator == '\\';

// The C runtime's descriptor calls, under their POSIX names.
#ifdef _WIN32
int MakePipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
long Seek(int fd, long offset) { return _lseek(fd, offset, SEEK_SET); }
long Write(int fd, const void* data, unsigned size) { return _write(fd, data, size); }
#else
int MakePipe(int fds[2]) { return pipe(fds); }
long Seek(int fd, long offset) { return lseek(fd, offset, SEEK_SET); }
long Write(int fd, const void* data, size_t size) { return write(fd, data, size); }
#endif

// chmod; on Windows only the owner's write bit counts, as the read-only attribute.
bool SetMode(const std::string& path, std::intptr_t mode) {
  // The error code overload reports failure through the result, so a test can assert on it instead
  // of meeting an exception.
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), ec);
  return !ec;
}

bool MakeLink(const std::string& target, const std::string& path) {
  return CreateSymlink(target, path).ok();
}

// Content in which lost, repeated or shifted blocks show up. `i * 131` alone would repeat every
// 256 bytes; `i / 7` breaks that: byte 0 is 0, byte 256 is 36.
std::string Pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return content;
}

TEST(CopyFileContents, CopiesRegularFilesWholly) {
  TempDir dir;
  // Size 0 takes the path where the first kernel copy returns nothing. The largest size would need
  // twelve full 256 KiB buffers and 17 more bytes in a read/write loop. "out" is reused, so each
  // round also relies on OpenForWriting emptying it.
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
  // Input starts at "4" and output after "ab", so a copy that used offset 0 on either side would
  // give a different result from "ab456789".
  ASSERT_EQ(Seek(in.value.get(), 4), 4);
  ASSERT_EQ(Write(out.value.get(), "ab", 2), 2);
  ASSERT_TRUE(CopyFileContents(in.value.get(), out.value.get()).ok());
  EXPECT_EQ(ReadFile(dir / "out"), "ab456789");
}

TEST(CopyFileContents, FallsBackWhereTheKernelCannotCopy) {
  TempDir dir;
  // A pipe cannot take part in an in-kernel file copy.
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Chosen larger than the 65536 bytes asked for on Windows and the usual pipe capacity on Linux,
  // so the writer has to wait for the reader. That is why it runs in a thread of its own.
  const std::string content = Pattern(200000);
  std::thread writer([&] {
    for (size_t done = 0; done < content.size();) {
      const long n = Write(write_end.get(), content.data() + done,
                           static_cast<unsigned>(content.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closes the write end. Without this the reader would never see the end of the pipe, and the
    // copy would wait forever.
    write_end = UniqueFd();
  });
  auto out = OpenForWriting(dir / "out", 0666);
  ASSERT_TRUE(out.ok());
  const Error err = CopyFileContents(read_end.get(), out.value.get());
  writer.join();
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(ReadFile(dir / "out"), content);
#ifdef _WIN32
  GTEST_SKIP() << "no /proc on Windows: a file that reports no size not tried";
#else
  // Files of virtual file systems report no size; their content must still arrive.
  auto status = OpenForReading("/proc/self/status");
  auto copy = OpenForWriting(dir / "status", 0666);
  ASSERT_TRUE(status.ok() && copy.ok());
  ASSERT_TRUE(CopyFileContents(status.value.get(), copy.value.get()).ok());
  // Looks for one known field only, since the content of this file differs from process to
  // process.
  EXPECT_NE(ReadFile(dir / "status").find("Name:"), std::string::npos);
#endif
}

TEST(CopyFileContents, ReportsReadFailures) {
  TempDir dir;
#ifdef _WIN32
  // A folder does not open as a file on Windows; a descriptor opened for writing only cannot be
  // read.
  WriteFile(dir / "in", "content");
  UniqueFd in(_open((dir / "in").c_str(), _O_WRONLY | _O_BINARY));
  ASSERT_TRUE(in.valid());
  auto out = OpenForWriting(dir / "out", 0666);
  ASSERT_TRUE(out.ok());
  const Error err = CopyFileContents(in.get(), out.value.get());
  EXPECT_FALSE(err.ok());
  // `rfind(..., 0) == 0` means "starts with": the message must name the read, not the write.
  EXPECT_EQ(err.message().rfind("read", 0), 0u) << err.message();
#else
  auto in = OpenForReading(dir.str());  // a directory opens, but cannot be read
  auto out = OpenForWriting(dir / "out", 0666);
  ASSERT_TRUE(in.ok() && out.ok());
  const Error err = CopyFileContents(in.value.get(), out.value.get());
  EXPECT_FALSE(err.ok());
  // Matches the system's text for EISDIR, which shows that the reason for the failed read reaches
  // the caller.
  EXPECT_NE(err.message().find("directory"), std::string::npos) << err.message();
#endif
}

// A download continued where it stopped: the file is kept, cut at a byte and written on from there.
TEST(OpenForUpdate, KeepsTheFileAndWritesFromTheSetSize) {
  TempDir dir;
  const std::string path = dir / "download.part";
  struct Case {
    std::string name;
    std::int64_t size;
    std::string expected;
  };
  // `size` is where the file is cut or extended before "abc" is written: 4 keeps "0123" and gives
  // "0123abc". Size 12 adds two zero bytes after the ten digits; that literal needs its length of
  // 15, or it would end at the first zero.
  const std::vector<Case> cases = {
      {"appended at the end", 10, "0123456789abc"},
      {"cut earlier", 4, "0123abc"},
      {"from zero", 0, "abc"},
      {"extended with zeros", 12, std::string("0123456789\0\0abc", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, "0123456789");
    auto file = OpenForUpdate(path, 0666);
    ASSERT_TRUE(file.ok()) << file.err.ToString();
    ASSERT_TRUE(SetSizeAndPosition(file.value.get(), c.size).ok());
    ASSERT_TRUE(WriteAll(file.value.get(), "abc", 3).ok());
    // Closes the descriptor before the file is read back.
    file.value = UniqueFd();
    EXPECT_EQ(ReadFile(path), c.expected);
  }
  // A missing file is made; a negative size is refused.
  const std::string fresh = dir / "fresh.part";
  auto file = OpenForUpdate(fresh, 0666);
  ASSERT_TRUE(file.ok()) << file.err.ToString();
  EXPECT_FALSE(SetSizeAndPosition(file.value.get(), -1).ok());
  file.value = UniqueFd();
  // The refused size must leave the newly made file in place and empty.
  EXPECT_EQ(ReadFile(fresh), "");
  // Only the file itself is made, not a missing folder above it.
  EXPECT_FALSE(OpenForUpdate(dir / "no-such-folder/x.part", 0666).ok());
}

TEST(Sync, FilesAndDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(SyncFile(dir / "f").ok());
  EXPECT_TRUE(SyncDirectory(dir.str()).ok());
  const Error missing = SyncFile(dir / "missing");
  EXPECT_TRUE(missing.IsNotFound()) << missing.ToString();
  // Pins the layout of the message: the call, the path, then the reason.
  EXPECT_EQ(missing.message().rfind("open " + (dir / "missing") + ": ", 0), 0u) << missing.message();
  EXPECT_TRUE(SyncDirectory(dir / "missing").IsNotFound());
  // A regular file is not accepted as a directory, although it could be opened and flushed.
  EXPECT_FALSE(SyncDirectory(dir / "f").ok());
}

TEST(FileSystemName, NamesTheFileSystemHoldingThePath) {
  TempDir dir;
  const Result<std::string> name = FileSystemName(dir.str());
  ASSERT_TRUE(name.ok()) << name.err.ToString();
  EXPECT_FALSE(name.value.empty());
#ifdef __linux__
  // A mount of another type below the root: the path's own mount decides, not the root's.
  EXPECT_EQ(FileSystemName("/proc/self").value, "proc");
  EXPECT_TRUE(FileSystemName(dir / "missing").err.IsNotFound());
#endif
}

TEST(AvailableSpace, WhatTheFileSystemLeavesTheCaller) {
  TempDir dir;
  const Result<std::uint64_t> space = AvailableSpace(dir.str());
  ASSERT_TRUE(space.ok()) << space.err.ToString();
  // Read again by the standard library; other writers on the machine move it a little meanwhile.
  const std::uint64_t again = std::filesystem::space(dir.path()).available;
  // The values are unsigned, so the smaller is taken from the larger; otherwise the difference
  // could wrap to a huge number.
  const std::uint64_t apart = space.value > again ? space.value - again : again - space.value;
  // 256 MiB of slack for what other processes write or free between the two readings.
  EXPECT_LT(apart, std::uint64_t{256} << 20) << space.value << " " << again;
  EXPECT_GT(space.value, 0u);
  EXPECT_TRUE(AvailableSpace(dir / "missing").err.IsNotFound());
}

TEST(RemoveEmptyDirectory, OnlyWhenEmpty) {
  TempDir dir;
  // Relies on WriteFile making the folder "full" as well.
  WriteFile(dir / "full/f", "x");
  ASSERT_TRUE(CreateDirectories(dir / "empty", 0755).ok());
  EXPECT_FALSE(RemoveEmptyDirectory(dir / "full").ok());
  // A refused removal must leave the content untouched.
  EXPECT_EQ(ReadFile(dir / "full/f"), "x");
  EXPECT_TRUE(RemoveEmptyDirectory(dir / "empty").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "empty"));
  // Unlike RemoveTree, a missing folder is an error here.
  EXPECT_TRUE(RemoveEmptyDirectory(dir / "empty").IsNotFound());
}

TEST(OnSameFileSystem, SameMountOnlyAndFalseForWhatCannotBeExamined) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(OnSameFileSystem(dir / "f", dir.str()));
  // The missing path is tried on both sides, because either of the two lookups may be the one that
  // fails.
  EXPECT_FALSE(OnSameFileSystem(dir / "f", dir / "missing"));
  EXPECT_FALSE(OnSameFileSystem(dir / "missing", dir.str()));
#ifdef __linux__
  EXPECT_FALSE(OnSameFileSystem(dir / "f", "/proc/self"));
#endif
}

TEST(Examine, KindsAndNotFound) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  ASSERT_TRUE(SetMode(dir / "f", 0640));
  // Empty when links can be made, otherwise the reason they cannot, which later becomes the skip
  // message.
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    ASSERT_TRUE(MakeLink("f", dir / "link"));
    ASSERT_TRUE(MakeLink("nowhere", dir / "dangling"));
  }

  auto file = Stat(dir / "f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value.type, FileType::kRegular);
  // Windows keeps only the read-only attribute.
  EXPECT_EQ(file.value.mode, kWindows ? 0666 : 0640);
  EXPECT_EQ(file.value.size, 3);
  EXPECT_EQ(Stat(dir.str()).value.type, FileType::kDirectory);
  EXPECT_TRUE(Lstat(dir / "missing").err.IsNotFound());
  // A file where a directory is expected: nothing is there either.
  EXPECT_TRUE(Lstat(dir / "f/x").err.IsNotFound());
  if (kWindows) {
    ASSERT_TRUE(SetMode(dir / "f", 0444));
    EXPECT_EQ(Stat(dir / "f").value.mode, 0444);
  }
  // GTEST_SKIP returns from the test, so it must stand after the checks that need no links.
  if (!no_links.empty()) GTEST_SKIP() << "links not tried: " << no_links;

  EXPECT_EQ(Stat(dir / "link").value.type, FileType::kRegular);
  EXPECT_EQ(Lstat(dir / "link").value.type, FileType::kSymlink);
  // The dangling link separates the two calls: Stat looks for the target and finds nothing, Lstat
  // finds the link itself.
  EXPECT_TRUE(Stat(dir / "dangling").err.IsNotFound());
  EXPECT_TRUE(Lstat(dir / "dangling").ok());
}

TEST(ListDirectory, SortedWithTypesAndLinksNotFollowedOnRequest) {
  TempDir dir;
  // Windows names are case-insensitive ("B" would be "b" again): another capital shows the byte
  // order there.
  const std::string capital = kWindows ? "C" : "B";
  WriteFile(dir / "b", "");
  WriteFile(dir / "a/x", "");
  WriteFile(dir / capital, "");
  WriteFile(dir / ".h", "");
  const std::string no_links = SymlinksMissing();
  // Byte order: "." (0x2E) sorts before capitals (0x42 for "B"), and those before small letters
  // (0x61 for "a"). "a/x" must not appear, as only one level is listed.
  std::vector<std::pair<std::string, FileType>> want = {{".h", FileType::kRegular},
                                                        {capital, FileType::kRegular},
                                                        {"a", FileType::kDirectory},
                                                        {"b", FileType::kRegular}};
  if (no_links.empty()) {
    ASSERT_TRUE(MakeLink("a", dir / "l"));
    want.emplace_back("l", FileType::kSymlink);
  }

  auto listed = ListDirectory(dir.str(), false);
  ASSERT_TRUE(listed.ok()) << listed.err.ToString();
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& entry : listed.value) got.emplace_back(entry.name, entry.type);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ListDirectory(dir / "missing", true).err.IsNotFound());
  if (!no_links.empty()) GTEST_SKIP() << "links not tried: " << no_links;

  // Through the link the listing is that of "a", which holds just "x".
  EXPECT_EQ(ListDirectory(dir / "l", true).value.size(), 1u);
  EXPECT_FALSE(ListDirectory(dir / "l", false).ok());
}

TEST(CreateDirectories, MakesEveryLevelOnce) {
  TempDir dir;
#ifdef _WIN32
  // Windows folders take no mode.
  const auto made = [](std::intptr_t) -> std::intptr_t { return 0777; };
#else
  // The umask can only be read by setting it, so it is changed and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // The mode a new folder really gets: 0750 stays 0750 under a umask of 022, but becomes 0700
  // under 077.
  const auto made = [mask](std::intptr_t mode) { return mode & ~static_cast<std::intptr_t>(mask); };
#endif
  // The trailing slash is deliberate: it must not count as another, empty level.
  ASSERT_TRUE(CreateDirectories(dir / "a/b/c/", 0750).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(Stat(dir / level).value.mode, made(0750)) << level;
  }
  EXPECT_TRUE(CreateDirectories(dir / "a/b", 0700).ok());
  EXPECT_EQ(Stat(dir / "a/b").value.mode, made(0750));  // kept as it was
  WriteFile(dir / "f", "");
  // Something that exists but is no folder is an error, both as the last element and, below, as a
  // parent.
  EXPECT_FALSE(CreateDirectories(dir / "f", 0700).ok());
  EXPECT_FALSE(CreateDirectories(dir / "f/g", 0700).ok());
}

TEST(RemoveTree, DeletesLinksNeverTheirTargets) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "keep/file", "outside");
  WriteFile(dir / "tree/a/b/c", "x");
  WriteFile(dir / "tree/f", "y");
  const std::string no_links = SymlinksMissing();
  if (no_links.empty()) {
    // One link to a folder and one to a file, both leading out of the tree; following either would
    // damage `outside`.
    ASSERT_TRUE(MakeLink(outside.str(), dir / "tree/a/to_outside"));
    ASSERT_TRUE(MakeLink(outside / "keep/file", dir / "tree/file_link"));
  }

  ASSERT_TRUE(RemoveTree(dir / "tree").ok());
  EXPECT_TRUE(Lstat(dir / "tree").err.IsNotFound());
  EXPECT_EQ(ReadFile(outside / "keep/file"), "outside");

  // Nothing to delete counts as success, for a missing path and for an empty one.
  EXPECT_TRUE(RemoveTree(dir / "missing").ok());
  EXPECT_TRUE(RemoveTree("").ok());
  if (!no_links.empty()) GTEST_SKIP() << "links not tried: " << no_links;

  // The tree named through a link: only the link goes.
  ASSERT_TRUE(MakeLink(outside.str(), dir / "link"));
  ASSERT_TRUE(RemoveTree(dir / "link").ok());
  EXPECT_TRUE(Lstat(dir / "link").err.IsNotFound());
  EXPECT_EQ(ReadFile(outside / "keep/file"), "outside");
}

TEST(RemoveTree, GoesOnPastWhatCannotBeDeleted) {
  TempDir dir;
  // Entries are handled in name order, so the failure in "a" comes before "b" and "c"; finding
  // those two gone proves that the removal went on.
  WriteFile(dir / "tree/a/stuck", "");
  WriteFile(dir / "tree/b", "");
  WriteFile(dir / "tree/c/d", "");
#ifdef _WIN32
  // A read-only folder does not protect its entries on Windows; a file open without delete
  // sharing does.
  std::ifstream held(dir / "tree/a/stuck");
  ASSERT_TRUE(held.is_open());
#else
  if (geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  // Without the write bit the folder can still be listed and entered, but its entries cannot be
  // unlinked.
  ASSERT_TRUE(SetMode(dir / "tree/a", 0555));
#endif
  const Error err = RemoveTree(dir / "tree");
  EXPECT_FALSE(err.ok());
  // Removing "a" and "tree" fails as well, since they are not empty. The message must name the
  // file that caused it, which is the first error met.
  EXPECT_NE(err.message().find("stuck"), std::string::npos) << err.message();
  EXPECT_TRUE(Lstat(dir / "tree/a/stuck").ok());
  EXPECT_TRUE(Lstat(dir / "tree/b").err.IsNotFound());
  EXPECT_TRUE(Lstat(dir / "tree/c").err.IsNotFound());
}

TEST(Links, ReadAndCreate) {
  TempDir dir;
  // Longer than the 256 bytes the POSIX ReadLink starts with, so its buffer has to grow.
  const std::string long_target(600, 'x');
  if (const std::string why = SymlinksMissing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(CreateSymlink(long_target, dir / "l").ok());
  EXPECT_EQ(ReadLink(dir / "l").value, long_target);
  // An existing link is not replaced.
  EXPECT_FALSE(CreateSymlink("y", dir / "l").ok());
  EXPECT_FALSE(ReadLink(dir.str()).ok());
  WriteFile(dir / "f", "");
  ASSERT_TRUE(RemoveFile(dir / "l").ok());
  EXPECT_TRUE(RemoveFile(dir / "l").IsNotFound());
  // RemoveFile must refuse a folder; those go through RemoveEmptyDirectory or RemoveTree.
  EXPECT_FALSE(RemoveFile(dir.str()).ok());
}

}  // namespace
}  // namespace lxu::platform
