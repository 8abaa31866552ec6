/*
 * Checks backing up and backup clean-up on real files in temporary folders, comparing the returned
 * result, the disk and the captured log. The log capture has to exist before the call under test,
 * since its lines are read afterwards. Modes go through ModeAsSeen, so the same expectations hold
 * where only a read-only attribute exists. One test hands the manager a FailingFileOps to make a
 * step fail and to count calls.
 */
#include "update/common/backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_ops.h"
#include "support/capture_log.h"
#include "support/failing_file_ops.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"
#include "update/common/file_system_for_test.h"

namespace lxu {
namespace {

using testing::CaptureLog;
using testing::FailingFileOps;
using testing::LogLine;
using testing::ModeAsSeen;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
// calling test is marked failed but runs on.
void SetMode(const std::string& path, std::intptr_t mode) {
  ASSERT_TRUE(testing::SetModeBits(path, mode)) << path;
}

TEST(BackUpManagerBackup, RenamesToTheBackupKeepingPermissionBits) {
  struct Case {
    std::intptr_t mode;
    bool older_backup;
  };
  // 0555 lacks the owner's write bit, so Backup has to widen it to 0755 and then restore it on the
  // backup; 0644 and 0700 have the bit and go straight to the rename.
  for (const Case& c : {Case{0555, false}, Case{0644, true}, Case{0700, false}}) {
    TempDir dir;
    CaptureLog log;
    const std::string file = dir / "current/a.dll";
    WriteFile(file, "old content");
    SetMode(file, c.mode);
    // The content differs from the file's, so the read of the backup below shows that the older
    // one was replaced.
    if (c.older_backup) WriteFile(file + ".bak", "older backup");

    Result<std::string> backup = NewBackUpManager().Backup(file, ".bak");

    ASSERT_TRUE(backup.ok()) << backup.err.message();
    EXPECT_EQ(backup.value, file + ".bak");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ReadFile(backup.value), "old content");
    // Never widened to 0777: the backup carries exactly the installed file's bits.
    EXPECT_EQ(ModeOf(backup.value), ModeAsSeen(c.mode));
    // Comparing the whole list also proves that nothing else was logged.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::kInfo, "backup successful: " + file +
                                                                    " -> " + file + ".bak"}}));
  }
}

TEST(BackUpManagerBackup, FailedRenameLeavesTheFileAsItWas) {
  TempDir dir;
  CaptureLog log;
  const std::string file = dir / "a.dll";
  WriteFile(file, "old content");
  // Without the owner's write bit, Backup changes the mode before the rename fails, so the mode
  // check below covers putting it back.
  SetMode(file, 0555);
  // A non-empty directory under the backup's name cannot be replaced by a file.
  WriteFile(dir / "a.dll.bak/inside", "x");

  Result<std::string> backup = NewBackUpManager().Backup(file, ".bak");

  EXPECT_FALSE(backup.ok());
  EXPECT_EQ(backup.value, "");
  EXPECT_EQ(ReadFile(file), "old content");
  EXPECT_EQ(ModeOf(file), ModeAsSeen(0555));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::kError);
  EXPECT_EQ(log.lines()[0].msg,
            "error backing up file: " + file + " -> " + file + ".bak: " + backup.err.message());
}

TEST(BackUpManagerBackup, FailedModeChangeStopsBeforeTheRename) {
  TempDir dir;
  CaptureLog log;
  const std::string file = dir / "a.dll";
  WriteFile(file, "old content");
  // A file that already had the owner's write bit would skip SetMode, and the injected failure
  // would never be reached.
  SetMode(file, 0444);
  FailingFileOps ops;
  ops.FailOn(FailingFileOps::Call::kSetMode, 1);

  Result<std::string> backup = NewBackUpManager(ops).Backup(file, ".bak");

  EXPECT_FALSE(backup.ok());
  EXPECT_EQ(ops.count(FailingFileOps::Call::kRename), 0);
  EXPECT_EQ(ReadFile(file), "old content");
  EXPECT_EQ(ModeOf(file), ModeAsSeen(0444));
  EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{Level::kError, "error changing file permissions: injected failure"}}));
}

TEST(BackUpManagerBackup, MissingFileIsAnError) {
  TempDir dir;
  CaptureLog log;
  Result<std::string> backup = NewBackUpManager().Backup(dir / "missing.dll", ".bak");
  EXPECT_FALSE(backup.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.dll.bak"));
  ASSERT_EQ(log.lines().size(), 1u);
  // Reading the mode is the first step and fails here, so the message is the one about
  // permissions, not the one about the rename.
  EXPECT_EQ(log.lines()[0].msg, "error changing file permissions: " + backup.err.message());
}

TEST(BackUpManagerRemoveBackupFiles, DeletesBackupFilesAtAnyDepthOnly) {
  TempDir dir;
  // Target of the link made below: its .bak file would be lost if the walk followed links.
  TempDir outside;
  WriteFile(dir / "root/x.bak", "x");
  WriteFile(dir / "root/sub/y.bak", "y");
  WriteFile(dir / "root/sub/z.dll", "z");
  // The folder's own name ends in the suffix too: the file in it must go while the folder stays.
  WriteFile(dir / "root/old.bak/w.bak", "w");
  WriteFile(dir / "root/sub/deeper/still/v.bak", "v");
  WriteFile(outside / "kept.bak", "outside");
  // Empty when links can be made here, otherwise the reason, which the skip message shows.
  const std::string no_links = testing::SymlinksMissing();
  if (no_links.empty()) {
    ASSERT_TRUE(platform::CreateSymlink(outside.str(), dir / "root/linked").ok());
  }
  CaptureLog log;

  NewBackUpManager().RemoveBackupFiles(dir / "root", ".bak");

  for (const char* gone :
       {"root/x.bak", "root/sub/y.bak", "root/old.bak/w.bak", "root/sub/deeper/still/v.bak"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
    // The walk joins the names it lists with the platform's separator.
    EXPECT_TRUE(log.Contains("deleted: " + testing::JoinNative(dir.str(), gone))) << gone;
  }
  EXPECT_EQ(ReadFile(dir / "root/sub/z.dll"), "z");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "root/old.bak"));
  // The skip comes after the other checks, so they run on every system and only the link check is
  // left out.
  if (!no_links.empty()) GTEST_SKIP() << "the link to a folder was left out: " << no_links;
  // A link to a directory is not followed: nothing outside the tree goes.
  EXPECT_EQ(ReadFile(outside / "kept.bak"), "outside");
}

TEST(BackUpManagerRemoveBackupFiles, CreatesAMissingDirectory) {
  TempDir dir;
  CaptureLog log;
  NewBackUpManager().RemoveBackupFiles(dir / "new/root", ".bak");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new/root"));
  // Lines of other levels may appear; only an error would mean that the missing folder was not
  // handled.
  for (const LogLine& line : log.lines()) EXPECT_NE(line.level, Level::kError) << line.msg;
}

TEST(BackUpManagerRemoveBackupFiles, UncreatableDirectoryIsLoggedAndDeletionStillAttempted) {
  TempDir dir;
  // A regular file in the parent's place makes it impossible to create "file/root".
  WriteFile(dir / "file", "a file where a folder is expected");
  CaptureLog log;
  NewBackUpManager().RemoveBackupFiles(dir / "file/root", ".bak");
  // Only the first line is fixed: the creation error is logged before the deletion starts, which
  // may add lines of its own.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].level, Level::kError);
  EXPECT_EQ(ReadFile(dir / "file"), "a file where a folder is expected");
}

}  // namespace
}  // namespace lxu
