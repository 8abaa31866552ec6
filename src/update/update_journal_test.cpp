/*
 * Checks when a plan's steps may be announced in one go, and how grouped flushes behave. The
 * journal-step tests build a small set of staged files on disk, expect the exact step list for a
 * valid plan, then break one condition at a time and expect no list. The flush tests take files or
 * folders away so that a flush must fail, and read from the error which item was tried. Several
 * expectations depend on the file system under the temporary folder, so they are worked out at run
 * time or the test is skipped.
 */
#include "update/update_journal.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#endif

#include <functional>
#include <optional>
#include <vector>

#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "support/temp_dir.h"
#include "update/common/file_system_for_test.h"

namespace lxu {
namespace {

using testing::TempDir;
using testing::WriteFile;

constexpr bool kWindows = platform::kPathSeparator == '\\';

ReplaceRecord Record(const std::string& origin, const std::string& destination,
                     ReplaceOperate operate) {
  ReplaceRecord record;
  record.OriginPath = origin;
  record.DestinationPath = destination;
  record.Operate = operate;
  return record;
}

// The valid plan comes first; without it, the refusals further down would prove nothing, since
// they could come from some condition that fails for every plan.
TEST(StepsToAnnounceUpFront, EveryStepInRunOrderOrNoneWhenTheFilesCannotTellWhatWasMade) {
  TempDir dir;
  const std::string a = dir / "current/a.dll", b = dir / "current/b.dll",
                    c = dir / "current/c.dll", shared = dir / "shared/c.dll";
  // Run again before each case, because a case may remove a file. `b` has no live file on purpose:
  // it is a new file, which needs no backup.
  const auto stage = [&] {
    WriteFile(a, "old a");
    WriteFile(a + ".temp", "new a");
    WriteFile(b + ".temp", "new b");
    WriteFile(c, "old c");
    WriteFile(shared, "new c");
  };
  const auto plan = [&] {
    UpdateRecord record;
    record.UpdateVersion = "1.0.0.2";
    // Two moves from ".temp" files and one copy from a shared folder, with no file in two records.
    record.FileCommandQueue = {Record(a + ".temp", a, ReplaceOperate::OperateMove),
                               Record(b + ".temp", b, ReplaceOperate::OperateMove),
                               Record(shared, c, ReplaceOperate::OperateCopy)};
    return record;
  };
  stage();
  if (!KeepsRenamesInOrder(dir / "current")) {
    GTEST_SKIP() << "the temporary folder's file system does not keep renames in order: every "
                    "run journals each step there";
  }
  const std::optional<CommandJournal> steps = StepsToAnnounceUpFront(plan());
  ASSERT_TRUE(steps.has_value());
  // Five steps from three records: `a` and `c` exist and get a backup before they are replaced,
  // while `b` gets only its create step.
  const CommandJournal expected = {
      {UpdateFileCommand::CommandBackup, a, a + ".bak"},
      {UpdateFileCommand::CommandCreate, a + ".temp", a},
      {UpdateFileCommand::CommandCreate, b + ".temp", b},
      {UpdateFileCommand::CommandBackup, c, c + ".bak"},
      {UpdateFileCommand::CommandCreate, shared, c},
  };
  ASSERT_EQ(steps->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*steps)[i].Operation, expected[i].Operation) << i;
    EXPECT_EQ((*steps)[i].SourcePath, expected[i].SourcePath) << i;
    EXPECT_EQ((*steps)[i].DestinationPath, expected[i].DestinationPath) << i;
  }

  // `change` may alter the plan or the files on disk, since both decide the outcome.
  struct Case {
    const char* name;
    std::function<void(UpdateRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"a move's origin is missing",
       [&](UpdateRecord&) { std::filesystem::remove(b + ".temp"); }},
      {"an older backup is there", [&](UpdateRecord&) { WriteFile(a + ".bak", "older a"); }},
      {"two moves from one origin",
       [&](UpdateRecord& p) {
         // The destination is new, so only the repeated origin can cause the refusal.
         p.FileCommandQueue.push_back(Record(a + ".temp", dir / "current/d.dll",
                                             ReplaceOperate::OperateMove));
       }},
      {"a copy from a move's origin",
       [&](UpdateRecord& p) {
         // The ".temp" file is moved by one record and copied by another, so its absence would not
         // be the business of one record alone.
         p.FileCommandQueue.push_back(Record(b + ".temp", dir / "current/e.dll",
                                             ReplaceOperate::OperateCopy));
       }},
      {"a copy from a destination",
       [&](UpdateRecord& p) {
         // `a` is itself replaced by this plan, so what the copy reads would depend on how far the
         // run got.
         p.FileCommandQueue.push_back(Record(a, dir / "current/f.dll", ReplaceOperate::OperateCopy));
       }},
      {"a destination twice",
       [&](UpdateRecord& p) {
         // The origin may be shared between copies; it is the second record for `a` that is
         // refused.
         p.FileCommandQueue.push_back(Record(shared, a, ReplaceOperate::OperateCopy));
       }},
      {"an operation that places nothing",
       [&](UpdateRecord& p) { p.FileCommandQueue[1].Operate = static_cast<ReplaceOperate>(7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage();
    // stage() does not touch backups. Left over from the older-backup case, this file would have
    // every later case refused for the wrong reason.
    std::filesystem::remove(a + ".bak");
    UpdateRecord changed = plan();
    c.change(changed);
    EXPECT_FALSE(StepsToAnnounceUpFront(changed).has_value());
  }
  if (kWindows) {
    // One file under two spellings of its name.
    stage();
    UpdateRecord changed = plan();
    // The names differ only in case, so a plain string comparison would miss that `a` is placed
    // twice.
    changed.FileCommandQueue.push_back(
        Record(shared, dir / "current/A.DLL", ReplaceOperate::OperateCopy));
    EXPECT_FALSE(StepsToAnnounceUpFront(changed).has_value());
  }
}

// Flushes run together; what they report must not depend on which one ends first.
TEST(PendingFlushes, ReportsTheFirstFailureInOrderAndFoldersAfterFiles) {
  TempDir dir;
  PendingFlushes flushes;
  // More items than are flushed at a time, so the flushes really overlap. Starting at 100 keeps
  // the names at three digits, which makes the set's text order match the numeric order.
  for (int i = 0; i < 40; ++i) {
    const std::string name = dir / (std::to_string(100 + i) + ".temp");
    // Two files of the forty are gone: the earlier one in the set's order is named.
    if (i != 7 && i != 31) WriteFile(name, "staged");
    flushes.AddFile(name);
    // The same folder each time, so it is kept once.
    flushes.AddFolderOf(name);
  }
  const Error err = flushes.Flush();
  ASSERT_FALSE(err.ok());
  // Files 107 and 131 both fail; 107 sorts first and must be the one reported, whichever flush
  // ended earlier.
  EXPECT_NE(err.message().find("107.temp"), std::string::npos) << err.message();
  // Emptied: a second flush has nothing left to fail on.
  EXPECT_TRUE(flushes.Flush().ok());

  // Folders come after files and report only when every file was flushed.
  flushes.AddFile(dir / "100.temp");
  // The folder "gone" was never made, so its flush fails, while the file 100.temp exists and
  // passes.
  flushes.AddFolderOf(dir / "gone/a.temp");
  const Error folder = flushes.Flush();
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.message().find("gone"), std::string::npos) << folder.message();
}

TEST(FlushCarriesEarlierRenames, OnlyOneOrderedLogThatHoldsEveryFolder) {
  TempDir dir;
  const std::string journal = dir / "replace.journal";
  WriteFile(journal, "{}\n");
  std::filesystem::create_directories(std::filesystem::path(dir / "sub"));
  const Result<std::string> name = platform::FileSystemName(dir.str());
  ASSERT_TRUE(name.ok()) << name.err.ToString();
  // Shorter than the list for renames kept in order: on btrfs, NTFS or ReFS the answer here must
  // be false.
  const bool one_ordered_log = name.value == "ext3" || name.value == "ext4" || name.value == "xfs";
  EXPECT_EQ(FlushCarriesEarlierRenames(journal, {dir.str(), dir / "sub"}), one_ordered_log)
      << name.value;
  // A folder that cannot be examined, or one on another file system, keeps its own flush.
  EXPECT_FALSE(FlushCarriesEarlierRenames(journal, {dir.str(), dir / "missing"}));
  // A file whose file system cannot be told gets no benefit of the doubt.
  EXPECT_FALSE(FlushCarriesEarlierRenames(dir / "missing.journal", {dir.str()}));
#ifdef __linux__
  // /proc is a file system of its own, so one foreign folder is enough to refuse the whole set.
  EXPECT_FALSE(FlushCarriesEarlierRenames(journal, {dir.str(), "/proc/self"}));
#endif
}

TEST(PendingFlushes, LeavesFoldersToAFlushThatCarriesTheirRenamesButNeverFiles) {
  TempDir dir;
  const std::string journal = dir / "replace.journal";
  WriteFile(journal, "{}\n");
  const std::string sub = dir / "sub";
  std::filesystem::create_directories(std::filesystem::path(sub));
  // Worked out while the folder still exists; once it is removed the answer would be false on any
  // file system.
  const bool carried = FlushCarriesEarlierRenames(journal, {sub});

  PendingFlushes flushes;
  flushes.AddFolderOf(dir / "sub/a.dll");
  flushes.LeaveFoldersTo(journal);
  // Gone now, so a flush of it would fail: only a folder left to the journal's flush passes.
  std::filesystem::remove_all(std::filesystem::path(sub));
  // If the folder was dropped, nothing is left to flush and the call succeeds. If it was kept,
  // flushing the removed folder fails.
  EXPECT_EQ(flushes.Flush().ok(), carried);

  // A copied file's content is on the device only through its own flush.
  flushes.AddFile(dir / "gone.dll");
  // This folder exists, so whether it is dropped or kept, the only failure can come from the
  // missing file.
  flushes.AddFolderOf(journal);
  flushes.LeaveFoldersTo(journal);
  const Error err = flushes.Flush();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("gone.dll"), std::string::npos) << err.message();
}

#ifdef __linux__
// The plan meets the other conditions, with its origin present and no backup there, so the refusal
// comes from the file system.
TEST(StepsToAnnounceUpFront, NoneOnAFileSystemNotKnownToKeepRenamesInOrder) {
  // A writable array, because mkdtemp replaces the X's in place with the name it made.
  char folder[] = "/dev/shm/lxu-journal-XXXXXX";
  if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no /dev/shm to make a folder in";
  const std::string live = std::string(folder) + "/a.dll";
  WriteFile(live, "old a");
  WriteFile(live + ".temp", "new a");
  UpdateRecord plan;
  plan.UpdateVersion = "1.0.0.2";
  plan.FileCommandQueue = {Record(live + ".temp", live, ReplaceOperate::OperateMove)};
  EXPECT_EQ(platform::FileSystemName(folder).value, "tmpfs");
  EXPECT_FALSE(StepsToAnnounceUpFront(plan).has_value());
  // The folder lies outside any TempDir, so it is removed by hand.
  std::filesystem::remove_all(folder);
}
#endif

}  // namespace
}  // namespace lxu
