/*
 * Runs RotatingFile against real files in a temporary folder and checks contents, permissions and
 * the names left behind. A fixed clock makes each moved-aside name known in advance, and small
 * limits trigger rotation with a few bytes. Tests of the background deletion call WaitForCleanup
 * before they look at the folder, since Write does not wait for it. The last two tests check the
 * building and parsing of names without touching the disk.
 */
#include "infrastructure/logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2024-03-05T06:07:09.123Z
const system_clock::time_point kNow = sys_days(2024y / March / 5) + 6h + 7min + 9s + 123ms;

constexpr bool kWindows = platform::kPathSeparator == '\\';

// Permission bits of `path`, or 0 when they cannot be read.
std::uint32_t Mode(const std::string& path) {
#ifdef _WIN32
  const std::intptr_t mode = testing::ModeOf(path);
  return mode < 0 ? 0 : static_cast<std::uint32_t>(mode);
#else
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
#endif
}

// What a file or folder given `mode` reports: Windows keeps only the read-only attribute (files
// 0666 or 0444), and its folders take no mode.
std::uint32_t FileMode(std::uint32_t mode) {
  // Only the owner's write bit matters on Windows: 0600 and 0640 both report 0666.
  if (kWindows) return (mode & 0200) != 0 ? 0666 : 0444;
  return mode;
}
std::uint32_t FolderMode(std::uint32_t mode) { return kWindows ? 0777 : mode; }

// Sets the umask to 022 for the length of a test, since the caller's own mask could change the
// modes that the tests compare. The mask belongs to the whole process, so the destructor puts the
// old one back.
class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() : old_mask_(umask(022)) {}
  ~RotatingFileTest() override { umask(old_mask_); }

  RotatingFileOptions Options(std::int64_t max_size) {
    RotatingFileOptions options;
    options.max_size = max_size;
    // With a constant clock a second rotation would produce the same name again, so each test here
    // moves its file aside at most once.
    options.now = [] { return kNow; };
    return options;
  }

  TempDir dir_;
  mode_t old_mask_;
};

TEST_F(RotatingFileTest, FirstRecordCreatesFoldersAndPrivateFile) {
  const std::string path = dir_ / "app/logs/update.log";
  RotatingFile file(path, Options(1000));
  EXPECT_FALSE(fs::exists(path)) << "opened before the first record";
  ASSERT_TRUE(file.Write("one\n").ok());
  ASSERT_TRUE(file.Write("two\n").ok());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  EXPECT_EQ(Mode(path), FileMode(0600));
  EXPECT_EQ(Mode(dir_ / "app"), FolderMode(0755));
  EXPECT_EQ(Mode(dir_ / "app/logs"), FolderMode(0755));
}

TEST_F(RotatingFileTest, AppendsToExistingFile) {
  const std::string path = dir_ / "update.log";
  WriteFile(path, "old\n");
  // Differs from the 0600 of a new file, so the check below can tell a kept file from a replaced
  // one.
  chmod(path.c_str(), 0640);
  {
    RotatingFile file(path, Options(1000));
    ASSERT_TRUE(file.Write("new\n").ok());
  }
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_EQ(Mode(path), FileMode(0640));
}

TEST_F(RotatingFileTest, MovesAsideBeforePassingTheLimit) {
  const std::string path = dir_ / "update.log";
  const std::string rotated = dir_ / "update-2024-03-05T06-07-09.123.log";
  RotatingFile file(path, Options(10));
  ASSERT_TRUE(file.Write("aaaa\n").ok());
  ASSERT_TRUE(file.Write("bbbbbb\n").ok());  // 5 + 7 would pass 10
  EXPECT_EQ(ReadFile(rotated), "aaaa\n");
  EXPECT_EQ(ReadFile(path), "bbbbbb\n");
  ASSERT_TRUE(file.Write("cc\n").ok());  // exactly 10 is within the limit
  EXPECT_EQ(ReadFile(path), "bbbbbb\ncc\n");
  // Unchanged, so the third record caused no further move.
  EXPECT_EQ(ReadFile(rotated), "aaaa\n");
  EXPECT_EQ(Mode(path), FileMode(0600));
}

TEST_F(RotatingFileTest, NewFileKeepsPermissionsOfTheMovedAsideOne) {
  const std::string path = dir_ / "update.log";
  WriteFile(path, "123456");
  chmod(path.c_str(), 0640);
  RotatingFile file(path, Options(10));
  // 6 bytes on disk plus 6 new ones pass the limit of 10, so the file is moved aside on opening,
  // before anything is written to it.
  ASSERT_TRUE(file.Write("abcde\n").ok());
  EXPECT_EQ(ReadFile(dir_ / "update-2024-03-05T06-07-09.123.log"), "123456");
  EXPECT_EQ(ReadFile(path), "abcde\n");
  EXPECT_EQ(Mode(path), FileMode(0640));
}

TEST_F(RotatingFileTest, FileAtTenMebibytesIsMovedAsideBeforeTheFirstRecord) {
  const std::string path = dir_ / "update.log";
  WriteFile(path, "");
  // Brings the file to exactly the default limit without writing the data; the 6 bytes of the
  // first record then take it past.
  fs::resize_file(path, 10 * 1024 * 1024);
  RotatingFileOptions options;  // the real limit
  options.now = [] { return kNow; };
  RotatingFile file(path, options);
  ASSERT_TRUE(file.Write("first\n").ok());
  EXPECT_EQ(ReadFile(path), "first\n");
  EXPECT_EQ(fs::file_size(dir_ / "update-2024-03-05T06-07-09.123.log"), 10u * 1024 * 1024);
  EXPECT_EQ(Mode(path), FileMode(0644));  // as the moved-aside file
}

TEST_F(RotatingFileTest, RefusesRecordLargerThanLimit) {
  const std::string path = dir_ / "update.log";
  RotatingFile file(path, Options(4));
  // The record is refused before the file is opened, and the next one, exactly at the limit, is
  // accepted.
  EXPECT_FALSE(file.Write("12345").ok());
  EXPECT_TRUE(file.Write("1234").ok());
  EXPECT_EQ(ReadFile(path), "1234");
}

// A bare name has no folder part, so the result is a plain file name for the tests to join to
// their folder.
std::string Stamped(system_clock::time_point t, std::string_view name = "update.log") {
  return RotatedName(std::string(name), t);
}

TEST_F(RotatingFileTest, DeletesOnlyExpiredMovedAsideFiles) {
  const std::string path = dir_ / "update.log";
  // 11 and 9 days lie on either side of the default max_age of 10 days, which Options leaves as it
  // is.
  const std::string expired = dir_ / Stamped(kNow - 24h * 11);
  const std::string kept = dir_ / Stamped(kNow - 24h * 9);
  // The third name keeps a valid expired stamp and differs only in its extension: the first 30
  // characters are "update-" (7) and the stamp (23).
  const std::string unrelated[] = {
      dir_ / "update-garbage.log",
      dir_ / Stamped(kNow - 24h * 11, "other.log"),
      dir_ / (Stamped(kNow - 24h * 11).substr(0, 30) + ".txt"),
      dir_ / "notes.txt",
  };
  for (const auto& p : {expired, kept}) WriteFile(p, "x");
  for (const auto& p : unrelated) WriteFile(p, "x");
  // Its name alone would make it expired. Being an empty folder, it would also be deleted by
  // fs::remove if folders were not skipped.
  const std::string folder_named_alike = dir_ / Stamped(kNow - 24h * 12);
  fs::create_directory(folder_named_alike);

  RotatingFile file(path, Options(10));
  // The first record opens the file, and opening asks for the clean-up.
  ASSERT_TRUE(file.Write("a\n").ok());
  file.WaitForCleanup();
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(kept));
  for (const auto& p : unrelated) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(folder_named_alike));

  // After a move-aside the clean-up runs again.
  const std::string expired_later = dir_ / Stamped(kNow - 24h * 20);
  WriteFile(expired_later, "x");
  // 2 + 10 bytes pass the limit of 10, so this write rotates and asks for another clean-up.
  ASSERT_TRUE(file.Write("0123456789").ok());
  file.WaitForCleanup();
  EXPECT_FALSE(fs::exists(expired_later));
  EXPECT_TRUE(fs::exists(kept));
  // The file just moved aside survives that pass, as its stamp equals the current time.
  EXPECT_EQ(ReadFile(dir_ / "update-2024-03-05T06-07-09.123.log"), "a\n");
}

TEST(RotatedNameTest, EncodesUtcMilliseconds) {
  // The extra 999 microseconds are cut off, not rounded up to .124.
  EXPECT_EQ(RotatedName("/var/log/x/update.log", kNow + 999us),
            "/var/log/x/update-2024-03-05T06-07-09.123.log");
  EXPECT_EQ(RotatedName("update.log", sys_days(2023y / December / 31) + 23h + 59min + 59s),
            "update-2023-12-31T23-59-59.000.log");
}

TEST(RotatedNameTest, ParsesOnlyTheExactPattern) {
  // The parsed time equals kNow exactly because kNow has no part finer than a millisecond.
  EXPECT_EQ(RotatedTime("update-2024-03-05T06-07-09.123.log", "update.log"), kNow);
  // The 29 February row has correct digits and separators and fails only because 2023 is not a
  // leap year.
  const char* rejected[] = {
      "update.log",
      "update-.log",
      "update-2024-13-05T06-07-09.123.log",  // month
      "update-2023-02-29T06-07-09.123.log",  // day of month
      "update-2024-03-05T24-07-09.123.log",  // hour
      "update-2024-03-05T06-07-09.12.log",   // fraction width
      "update-2024-03-05 06-07-09.123.log",  // separator
      "update-2024-03-05T06:07:09.123.log",  // colons
      "update-2024-03-05T06-07-09.123.log.gz",
      "updates-2024-03-05T06-07-09.123.log",
      "update-2024-03-05T06-07-09.123.txt",
  };
  for (const char* name : rejected) EXPECT_FALSE(RotatedTime(name, "update.log")) << name;
}

}  // namespace
}  // namespace lxu
