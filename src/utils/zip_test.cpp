/*
 * Runs Unzip against real archives and checks what it leaves: files and their modes and times, the
 * returned error and the captured log lines. The UnzipTest fixture gives each test its own
 * temporary folder with the output folder D inside it, beside the archives, so an entry that
 * climbs out of D lands where a test can see it. Headers or data that must lie are patched in
 * after the archive is written. Examine reads a file's state back, and FileMode and FolderMode
 * turn a Unix mode into the one the running platform can report. Expected modes count on the umask
 * 022 that the fixture sets.
 */
#include "utils/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <random>

#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace lxu::zip_wrapper {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::DosEntry;
using testing::FileEntry;
using testing::FolderEntry;
using testing::LogLine;
using testing::PatchDeclaredSize;
using testing::ReadFile;
using testing::TempDir;
using testing::UnixEntry;
using testing::WriteFile;
using testing::WriteZip;
using testing::ZipEntry;

// The state of one path as Examine found it. A value left at its defaults means the path could not
// be examined, so `exists` has to hold before the other fields mean anything.
struct FileInfo {
  bool exists = false;
  bool regular = false;
  std::intptr_t mode = 0;
  std::time_t mtime = 0;
  std::time_t atime = 0;
};

// A compile-time constant used in ordinary conditions, so both platforms' branches are compiled in
// every build.
constexpr bool kWindows = platform::kPathSeparator == '\\';

// Looks at the path itself and does not follow a symbolic link: a link reports `regular` false
// even when it points to a plain file. LinkEntryBecomesAPlainFile depends on this.
FileInfo Examine(const std::string& path) {
#ifdef _WIN32
  // The C runtime gives the times; the mode is the platform layer's reading of the read-only
  // attribute.
  struct _stat64 st {};
  if (::_wstat64(fs::path(path).c_str(), &st) != 0) return {};
  const Result<platform::FileStatus> status = platform::Lstat(path);
  if (!status.ok()) return {};
  // The values are matched to the fields by position. The two times have the same type, so
  // swapping them would still compile.
  return {true, status.value.type == platform::FileType::kRegular, status.value.mode,
          static_cast<std::time_t>(st.st_mtime), static_cast<std::time_t>(st.st_atime)};
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask 07777 keeps the set-id and sticky bits along with the permissions. A setuid file
  // would show as 04755 and fail a comparison with 0755, where a mask of 0777 would hide it.
  return {true, S_ISREG(st.st_mode), static_cast<std::intptr_t>(st.st_mode & 07777), st.st_mtime,
          st.st_atime};
#endif
}

// The mode a file unpacked with `mode` (after the umask 022) reports: Windows keeps only the
// read-only attribute, and folders take no mode there.
std::intptr_t FileMode(std::intptr_t mode) {
  // Only the owner's write bit 0200 decides: 0755, 0640 and 0600 all become 0666, while 0444 stays
  // 0444.
  if (kWindows) return (mode & 0200) != 0 ? 0666 : 0444;
  return mode;
}
std::intptr_t FolderMode(std::intptr_t mode) { return kWindows ? 0777 : mode; }

#ifdef _WIN32
using Mask = int;
Mask SetMask(Mask) { return 0; }  // nothing masks the modes Windows reports
#else
using Mask = mode_t;
// umask returns the mask it replaces, which is how the fixture learns the value to restore.
Mask SetMask(Mask mask) { return ::umask(mask); }
#endif

// The umask belongs to the whole process, so the destructor puts the old one back; it also runs
// when a failed ASSERT ends a test early. `dir_` must stay declared before `target_`, whose
// initializer uses it. The constructor body creates D once both exist.
class UnzipTest : public ::testing::Test {
 protected:
  UnzipTest() : old_mask_(SetMask(022)) { fs::create_directories(target_); }
  ~UnzipTest() override { SetMask(old_mask_); }

  // Writes the entries to a fresh archive and returns its path. The counter gives archive0.zip,
  // archive1.zip and so on, so a test can build several. A failed write is reported with EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value.
  std::string Archive(const std::vector<ZipEntry>& entries) {
    const std::string path = dir_ / ("archive" + std::to_string(archives_++) + ".zip");
    const std::string err = WriteZip(path, entries);
    EXPECT_EQ(err, "");
    return path;
  }

  TempDir dir_;
  std::string target_ = dir_ / "D";
  Mask old_mask_;
  int archives_ = 0;
  CaptureLog log_;
};

TEST_F(UnzipTest, SingleEntryGetsTheSuffixAndTheEntryTime) {
  ZipEntry entry = FileEntry("app.dll", "new content");
  entry.mtime = 1700000000;  // an even second: MS-DOS times have two-second steps
  const std::string archive = Archive({entry});

  ASSERT_TRUE(Unzip(archive, target_, ".temp").ok());
  const std::string out = dir_ / "D/app.dll.temp";
  const FileInfo info = Examine(out);  // before reading, which may move the access time
  EXPECT_EQ(info.mtime, 1700000000);
  EXPECT_EQ(info.atime, 1700000000);
  EXPECT_EQ(ReadFile(out), "new content");
  EXPECT_FALSE(fs::exists(dir_ / "D/app.dll"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UnzipTest, FolderEntryThenFile) {
  const std::string archive = Archive({FolderEntry("plugins/"), FileEntry("plugins/a.dll", "a")});
  // The target ends in a separator here, and the output must still land at D/plugins/a.dll.temp.
  ASSERT_TRUE(Unzip(archive, target_ + "/", ".temp").ok());
  const FileInfo folder = Examine(dir_ / "D/plugins");
  EXPECT_TRUE(folder.exists);
  EXPECT_EQ(folder.mode, FolderMode(0755));
  EXPECT_EQ(ReadFile(dir_ / "D/plugins/a.dll.temp"), "a");
  // Folder entries keep their plain names.
  EXPECT_FALSE(fs::exists(dir_ / "D/plugins.temp"));
}

// The archive has no entry for plugins/ itself, and Unzip does not make the parent folder of a
// file entry, so opening the second output fails.
TEST_F(UnzipTest, FileUnderAMissingFolderFailsAndEarlierEntriesStay) {
  const std::string archive = Archive(
      {FileEntry("first.dll", "1"), FileEntry("plugins/a.dll", "a"), FileEntry("last.dll", "z")});
  const Error err = Unzip(archive, target_, ".temp");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(dir_ / "D/first.dll.temp"), "1");
  EXPECT_FALSE(fs::exists(dir_ / "D/plugins"));
  EXPECT_FALSE(fs::exists(dir_ / "D/last.dll.temp"));  // processing stopped
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_EQ(lines[0].msg, "error opening or creating file: " + err.message());
  // The error names the path with the platform's own separators, so on Windows the text to look
  // for is plugins\a.dll.temp.
  const std::string entry = fs::path("plugins/a.dll.temp").make_preferred().string();
  EXPECT_NE(err.message().find(entry), std::string::npos) << err.message();
}

TEST_F(UnzipTest, EntriesThatClimbOutAreRefused) {
  // The order matters: D is not emptied between rounds, and the last two names succeed and so
  // write after.dll.temp. A refused name placed behind them would fail the check that this file is
  // absent. "../D2/x.dll" aims at a sibling whose path starts with the same characters as D, which
  // a plain comparison of prefixes would let through.
  for (const std::string& name :
       std::vector<std::string>{"../x.dll", "a/../../x.dll", "../D2/x.dll", "../", "./", "a/../"}) {
    SCOPED_TRACE(name);
    log_.Clear();
    const bool folder_inside = name == "./" || name == "a/../";
    // The suspect entry sits between two harmless ones: ok.dll shows that earlier entries stay,
    // after.dll that nothing behind the refused entry is processed.
    const std::string archive =
        Archive({FileEntry("ok.dll", "ok"),
                 name.back() == '/' ? FolderEntry(name) : FileEntry(name, "evil"),
                 FileEntry("after.dll", "after")});
    const Error err = Unzip(archive, target_, ".temp");
    if (folder_inside) {
      // A folder entry that cleans to the target folder itself is harmless.
      EXPECT_TRUE(err.ok()) << err.ToString();
      continue;
    }
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(
        log_.lines(),
        (std::vector<LogLine>{{Level::kError, "zip entry outside the target folder: " + name}}));
    EXPECT_FALSE(fs::exists(dir_ / "x.dll.temp"));
    EXPECT_FALSE(fs::exists(dir_ / "D2"));
    EXPECT_FALSE(fs::exists(dir_ / "D/after.dll.temp"));
    EXPECT_EQ(ReadFile(dir_ / "D/ok.dll.temp"), "ok");
  }
  // Only what the archives wrote inside D exists next to it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Upper-case letters sort before lower-case ones in this byte order, so "D" comes ahead of the
  // "archive" names.
  EXPECT_EQ(names.front(), "D");
  for (const auto& n : names) EXPECT_TRUE(n == "D" || n.starts_with("archive")) << n;
}

TEST_F(UnzipTest, WindowsRefusesNamesItReadsAsLeavingOrAliasing) {
  if (platform::kPathSeparator != '\\') {
    GTEST_SKIP() << "Windows path rules; this build is not Windows";
  }
  const std::vector<std::string> refused = {
      // Backslashes climb too, and drives, UNC and device paths leave the folder.
      "..\\x.dll", "a\\..\\..\\x.dll", "C:x.dll", "C:\\x.dll", "c:", "\\x.dll", "/x.dll",
      "\\\\server\\share\\x.dll", "//server/share/x.dll", "\\\\?\\C:\\x.dll", "\\\\.\\COM1",
      // Reserved device names, alternate data streams and names Windows strips to another one.
      "nul", "NUL.txt", "Con.txt", "com1.log", "lpt9", "aux/", "sub\\prn.dll", "com\xC2\xB2.txt",
      "a.dll:stream", "a.dll::$DATA", "name.", "name ", "dir./x.dll", "dir /x.dll", "dir./"};
  // Every name in the list must be refused with the same log line, which quotes the name as the
  // archive spells it. The log is cleared each round because the fixture's capture lasts for the
  // whole test.
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    log_.Clear();
    const std::string archive =
        Archive({FileEntry("ok.dll", "ok"),
                 name.back() == '/' ? FolderEntry(name) : FileEntry(name, "evil"),
                 FileEntry("after.dll", "after")});
    EXPECT_FALSE(Unzip(archive, target_, ".temp").ok());
    EXPECT_EQ(
        log_.lines(),
        (std::vector<LogLine>{{Level::kError, "zip entry outside the target folder: " + name}}));
    EXPECT_EQ(ReadFile(dir_ / "D/ok.dll.temp"), "ok");
    EXPECT_FALSE(fs::exists(dir_ / "D/after.dll.temp"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.dll.temp"));

  // Near misses stay ordinary names; a climb back in under another case is the same folder.
  log_.Clear();
  const std::string archive = Archive({FileEntry("con1.txt", "1"), FileEntry("my con.txt", "2"),
                                       FileEntry("a.b", "3"), FileEntry("..\\d\\back.dll", "4")});
  const Error err = Unzip(archive, target_, ".temp");
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(ReadFile(dir_ / "D/con1.txt.temp"), "1");
  EXPECT_EQ(ReadFile(dir_ / "D/my con.txt.temp"), "2");
  EXPECT_EQ(ReadFile(dir_ / "D/a.b.temp"), "3");
  EXPECT_EQ(ReadFile(dir_ / "D/back.dll.temp"), "4");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UnzipTest, EmptyArchiveWritesNothing) {
  // libzip writes no file for an archive without entries; this is the bare end record.
  const std::string archive = dir_ / "empty.zip";
  // The record is 22 bytes: the four-byte signature and 18 zero bytes, which declare no entries
  // and no archive comment.
  WriteFile(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(Unzip(archive, target_, ".temp").ok());
  EXPECT_TRUE(fs::is_empty(target_));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UnzipTest, UnsupportedMethodLeavesAnEmptyFile) {
  const std::string archive = Archive({FileEntry("a.dll", "stored data", false)});
  ASSERT_TRUE(testing::PatchCompressionMethod(archive, 0, ZIP_CM_IMPLODE));
  // Content from before the call makes the truncation visible: the file must end up empty, neither
  // missing nor still holding the old text.
  WriteFile(dir_ / "D/a.dll.temp", "older content");
  const Error err = Unzip(archive, target_, ".temp");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(fs::exists(dir_ / "D/a.dll.temp"));
  EXPECT_EQ(ReadFile(dir_ / "D/a.dll.temp"), "");  // created (truncated) before the data was opened
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_TRUE(lines[0].msg.starts_with("error opening zip entry: ")) << lines[0].msg;
  EXPECT_EQ(lines[0].msg, "error opening zip entry: " + err.message());
}

TEST_F(UnzipTest, CrcErrorLeavesThePartialFile) {
  const std::string content(3 * 256 * 1024 + 17, 'x');  // more than one copy buffer
  // The data is stored uncompressed, so the run of x lies in the archive as it is and the search
  // below can find it.
  const std::string archive = Archive({FileEntry("a.dll", content, false)});
  std::string bytes = ReadFile(archive);
  const size_t at = bytes.find(std::string(64, 'x'));
  ASSERT_NE(at, std::string::npos);
  // One changed byte keeps the length and the headers valid, so only the checksum can give it
  // away, and that is settled after the last byte is read. By then output has been opened, and it
  // stays.
  bytes[at + 10] = 'y';
  WriteFile(archive, bytes);

  const Error err = Unzip(archive, target_, ".temp");
  ASSERT_FALSE(err.ok());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            (LogLine{Level::kError, "error copying zip entry to file: " + err.message()}));
  EXPECT_NE(err.message().find("CRC"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::exists(dir_ / "D/a.dll.temp"));
  // Only an upper limit is checked; how much of the data reached the file before the error is left
  // open.
  EXPECT_LE(fs::file_size(dir_ / "D/a.dll.temp"), content.size());
}

TEST_F(UnzipTest, LargeDeflatedEntryStreamsThrough) {
  std::string content(1024 * 1024 + 3, '\0');  // several copy buffers
  std::mt19937 random(7);
  // Sixteen different values need about four bits a byte, so the data deflates to roughly half
  // without collapsing into a few long repeats. The fixed seed gives the same bytes on every run.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(random() % 16);
  const std::string archive = Archive({FileEntry("big.bin", content)});
  ASSERT_TRUE(Unzip(archive, target_, "").ok());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadFile(dir_ / "D/big.bin") == content);
}

// A small archive that unpacks big: 64 MiB of one byte deflates to some 64 KiB. The bound, not
// the size, is what the tests below show.
constexpr std::uint64_t kBound = 1 << 20;
// Slack that the flood checks allow past the bound: 1048576 + 65536 = 1114112 bytes at most,
// against the 67108864 the data would fill. This is looser than the header's promise; the 999-byte
// case below allows no slack.
constexpr std::uint64_t kOneBuffer = 64 * 1024;
// Built on first use and kept until the process ends, so the tests share one 64 MiB string. The
// case table below still copies it into each case that uses it.
const std::string& Flood() {
  static const std::string flood(64 << 20, 'z');
  return flood;
}

// What a failed Unzip left at `path`: the output only grows while it is written, and a failure
// leaves it as it stands, so its size is the most it ever took on disk.
std::uint64_t PeakSize(const std::string& path) {
  // With an error code, file_size does not throw. A missing file counts as 0 like an empty one, so
  // a test that needs to tell them apart must also check that the file exists.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

TEST_F(UnzipTest, EntryStopsAtItsDeclaredSize) {
  const std::string archive = Archive({FileEntry("app", Flood())});
  // No bounds are passed to Unzip here, so the patched 1 MiB in the header is the only thing that
  // can stop the 64 MiB of data.
  ASSERT_TRUE(PatchDeclaredSize(archive, 0, static_cast<std::uint32_t>(kBound)));
  const Error err = Unzip(archive, target_, ".temp");
  ASSERT_FALSE(err.ok());
  EXPECT_LE(PeakSize(dir_ / "D/app.temp"), kBound + kOneBuffer);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            (LogLine{Level::kError, "error copying zip entry to file: " + err.message()}));
}

TEST_F(UnzipTest, ExpectedEntryStopsAtTheCallersSize) {
  const std::string exact(1000, 'q');
  struct Case {
    const char* what;
    std::string content;
    std::int64_t declared;  // patched into the headers; -1 leaves them true
    std::int64_t expected_size;
    const char* error;   // start of the error line; null for success
    std::uint64_t most;  // the most bytes the output may reach
  };
  // Two limits are told apart. A header that declares more than the caller's size is refused
  // before the output is opened: 1000 against 999 leaves no file. A header within it lets the copy
  // start, and the copy then stops at the declared size: 999 declared and 1000 allowed passes the
  // first check, yet the 1000th byte is an error.
  const Case cases[] = {
      {"true header, larger than expected", Flood(), -1, kBound,
       "zip entry larger than expected: ", 0},
      {"header agrees, data inflates past it", Flood(), kBound, kBound,
       "error copying zip entry to file: ", kBound + kOneBuffer},
      {"exactly the size", exact, -1, 1000, nullptr, 1000},
      {"one byte more than expected", exact, -1, 999, "zip entry larger than expected: ", 0},
      {"one byte more than declared", exact, 999, 1000, "error copying zip entry to file: ", 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = Archive({FileEntry("app", c.content)});
    if (c.declared >= 0) {
      ASSERT_TRUE(PatchDeclaredSize(archive, 0, static_cast<std::uint32_t>(c.declared)));
    }
    // The caller's size applies only to the entry whose output path matches this one, suffix
    // included.
    const std::string output = target_ + "/app.temp";
    // Without this the file of the case before would be measured: the successful case leaves 1000
    // bytes, and the next one must find no output at all.
    fs::remove(output);
    // A separate capture for each case, so the check for a single line counts only what this case
    // logged.
    CaptureLog log;
    UnzipWritten written;
    const Error err = Unzip(archive, target_, ".temp", {output, c.expected_size, false}, &written);
    EXPECT_LE(PeakSize(output), c.most);
    EXPECT_LE(written.bytes, c.most);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadFile(output), c.content);
      continue;
    }
    ASSERT_FALSE(err.ok());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].msg.starts_with(c.error)) << log.lines()[0].msg;
    // Refused on its header alone: the output was never opened.
    if (c.most == 0) {
      EXPECT_FALSE(fs::exists(output));
    }
  }
}

// A package that must hold one file is refused whole for any other entry, before anything is
// written; without that demand the other entries are written, each within its declared size.
TEST_F(UnzipTest, OtherEntriesRefusedOnlyWhenOneFileIsExpected) {
  // In the first archive the expected entry comes first, so an empty target proves that all
  // entries are checked before the first write. The second shows that a folder entry counts as an
  // extra one too.
  const std::vector<std::vector<ZipEntry>> archives = {
      {FileEntry("app", "the app"), FileEntry("extra", "an extra file")},
      {FolderEntry("plugins/"), FileEntry("app", "the app")},
  };
  for (const auto& entries : archives) {
    const std::string archive = Archive(entries);
    SCOPED_TRACE(entries[0].name);
    for (const bool only : {true, false}) {
      // The round without the demand writes files, so the target must be emptied or the next
      // archive's strict round would not find it empty.
      fs::remove_all(target_);
      fs::create_directories(target_);
      CaptureLog log;
      UnzipWritten written;
      const Error err =
          Unzip(archive, target_, ".temp", {target_ + "/app.temp", -1, only}, &written);
      if (only) {
        EXPECT_FALSE(err.ok());
        EXPECT_TRUE(fs::is_empty(target_));
        EXPECT_TRUE(written.files.empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].msg.starts_with("zip entry not expected in the package: "));
      } else {
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(ReadFile(target_ + "/app.temp"), "the app");
      }
    }
  }
}

TEST_F(UnzipTest, PermissionBitsFromTheMakersAttributes) {
  struct Case {
    ZipEntry entry;
    std::intptr_t mode;  // after the umask 022
  };
  // The expected mode is the entry's mode cut to 0777 and then reduced by the umask: 0103777 gives
  // 0777, and without 022 that is 0755. For the DOS entries the read-only bit 0x01 decides: 0x21
  // contains it and gives 0444, 0x20 does not and gives 0644.
  const std::vector<Case> cases = {
      {UnixEntry("exec", "data", 0100755), 0755},
      {UnixEntry("private", "data", 0100600), 0600},
      {UnixEntry("setuid", "data", 0104755), 0755},  // set-id bits never come from a package
      {UnixEntry("sticky", "data", 0103777), 0755},
      {DosEntry("readonly.dll", "data", ZIP_OPSYS_DOS, 0x01), 0444},
      {DosEntry("readonly-ntfs.dll", "data", ZIP_OPSYS_WINDOWS_NTFS, 0x21), 0444},
      {DosEntry("normal.dll", "data", ZIP_OPSYS_DOS, 0x20), 0644},
      {DosEntry("vfat.dll", "data", ZIP_OPSYS_VFAT, 0x00), 0644},
  };
  std::vector<ZipEntry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  ASSERT_TRUE(Unzip(Archive(entries), target_, ".temp").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    const FileInfo info = Examine(dir_ / ("D/" + c.entry.name + ".temp"));
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.mode, FileMode(c.mode));
  }
}

TEST_F(UnzipTest, LinkEntryBecomesAPlainFile) {
  // The type bits 0120000 mark a symbolic link, and its data is the path it would point to. The
  // permissions 0777 become 0755 under the umask.
  const std::string archive = Archive({UnixEntry("link.so", "/etc/passwd", 0120777)});
  ASSERT_TRUE(Unzip(archive, target_, ".temp").ok());
  const FileInfo info = Examine(dir_ / "D/link.so.temp");
  // This check carries the test: ReadFile on a real link could read through it, while Examine
  // would report the link as not regular.
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.mode, FileMode(0755));
  EXPECT_EQ(ReadFile(dir_ / "D/link.so.temp"), "/etc/passwd");
}

TEST_F(UnzipTest, UnpackingTwiceOverwrites) {
  const ZipEntry readonly =
      DosEntry("ro.dll", "first read-only content, long", ZIP_OPSYS_DOS, 0x01);
  ASSERT_TRUE(
      Unzip(Archive({FileEntry("a.dll", "first content, long"), readonly}), target_, ".temp").ok());
  // Confirms the starting point of the second half: the output now in place really is read-only.
  EXPECT_EQ(Examine(dir_ / "D/ro.dll.temp").mode, FileMode(0444));

  // Both new contents are shorter than the old ones, so any bytes left over from the first
  // unpacking would show in the comparison.
  ASSERT_TRUE(
      Unzip(Archive({FileEntry("a.dll", "second"), UnixEntry("ro.dll", "second ro", 0100640)}),
            target_, ".temp")
          .ok());
  EXPECT_EQ(ReadFile(dir_ / "D/a.dll.temp"), "second");
  EXPECT_EQ(ReadFile(dir_ / "D/ro.dll.temp"), "second ro");
  // The read-only output was replaced, not reopened: it carries the new entry's bits.
  EXPECT_EQ(Examine(dir_ / "D/ro.dll.temp").mode, FileMode(0640));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UnzipTest, ArchiveThatCannotBeOpenedIsNotLogged) {
  WriteFile(dir_ / "not.zip", "this is not a zip archive");
  for (const std::string& path : {dir_ / "missing.zip", dir_ / "not.zip"}) {
    EXPECT_FALSE(Unzip(path, target_, ".temp").ok());
  }
  EXPECT_FALSE(Unzip(Archive({FileEntry("a.dll", "a")}), "", ".temp").ok());
  EXPECT_TRUE(fs::is_empty(target_));
  // The returned error is the only report of these failures, so a caller that wants them logged
  // has to do it.
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace lxu::zip_wrapper
