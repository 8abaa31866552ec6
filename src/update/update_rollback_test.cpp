#include "update/update_rollback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_log.h"
#include "support/failing_file_ops.h"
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
using testing::SetModeBits;
using testing::TempDir;
using testing::WriteFile;

CommandRecord BackupEntry(const std::string& installed) {
  return {UpdateFileCommand::CommandBackup, installed, installed + ".bak"};
}
CommandRecord CreateEntry(const std::string& placed) {
  return {UpdateFileCommand::CommandCreate, placed + ".temp", placed};
}

LogLine Info(std::string msg) { return {Level::kInfo, std::move(msg)}; }
LogLine Err(std::string msg) { return {Level::kError, std::move(msg)}; }

TEST(Rollback, FailedCheckOnAReplacedFileRestoresItsContentAndBits) {
  TempDir dir;
  const std::string a = dir / "current/a.dll";
  WriteFile(a + ".bak", "old a");
  ASSERT_TRUE(SetModeBits(a + ".bak", 0555));
  WriteFile(a, "new a, wrong hash");
  const CommandJournal journal = {BackupEntry(a), CreateEntry(a)};
  CaptureLog log;

  rollback(journal);

  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{Info("rollback begin..."), Info("rolled back create: " + a),
                                  Info("rolled back backup: " + a + ".bak -> " + a),
                                  Info("rollback end...")}));
  EXPECT_EQ(ReadFile(a), "old a");
  EXPECT_EQ(ModeOf(a), ModeAsSeen(0555));
  EXPECT_FALSE(std::filesystem::exists(a + ".bak"));
  EXPECT_EQ(journal.size(), 2u);
}

TEST(Rollback, NewFilesAreDeletedNewestFirstAndMissingOnesSkipped) {
  TempDir dir;
  const std::string a = dir / "a.so", b = dir / "b.so", c = dir / "c.so";
  WriteFile(a, "a");
  WriteFile(c, "c");
  CaptureLog log;

  rollback({CreateEntry(a), CreateEntry(b), CreateEntry(c)});

  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{Info("rollback begin..."), Info("rolled back create: " + c),
                                  Info("rolled back create: " + a), Info("rollback end...")}));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(c));
}

TEST(Rollback, EmptyJournalGoneBackupAndUnknownOperationWriteOnlyTheFrame) {
  TempDir dir;
  WriteFile(dir / "kept.dll", "installed");
  WriteFile(dir / "kept.dll.bak", "unknown operation leaves this");
  const CommandJournal cases[] = {
      {},
      {BackupEntry(dir / "gone.dll")},
      {{static_cast<UpdateFileCommand>(7), dir / "kept.dll", dir / "kept.dll.bak"}},
  };
  for (const CommandJournal& journal : cases) {
    CaptureLog log;
    rollback(journal);
    EXPECT_EQ(log.lines(),
              (std::vector<LogLine>{Info("rollback begin..."), Info("rollback end...")}));
  }
  EXPECT_EQ(ReadFile(dir / "kept.dll"), "installed");
  EXPECT_EQ(ReadFile(dir / "kept.dll.bak"), "unknown operation leaves this");
}

TEST(Rollback, TwoReplacedFilesAreBothRestored) {
  TempDir dir;
  const std::string a = dir / "a.dll", b = dir / "b.dll";
  WriteFile(a + ".bak", "old a");
  WriteFile(a, "new a");
  WriteFile(b + ".bak", "old b");
  WriteFile(b, "new b, wrong hash");
  CaptureLog log;

  rollback({BackupEntry(a), CreateEntry(a), BackupEntry(b), CreateEntry(b)});

  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "rollback begin...", "rolled back create: " + b,
                "rolled back backup: " + b + ".bak -> " + b, "rolled back create: " + a,
                "rolled back backup: " + a + ".bak -> " + a, "rollback end..."}));
  EXPECT_EQ(ReadFile(a), "old a");
  EXPECT_EQ(ReadFile(b), "old b");
  EXPECT_FALSE(std::filesystem::exists(a + ".bak"));
  EXPECT_FALSE(std::filesystem::exists(b + ".bak"));
}

TEST(Rollback, AFailingEntryIsLoggedAndTheWalkGoesOn) {
  struct Case {
    FailingFileOps::Call call;
    std::intptr_t nth;
    std::vector<LogLine> lines;
    // What b holds afterwards, and whether its backup is still there.
    std::string b_content;
    bool b_backup_left;
  };
  TempDir dir;
  const std::string a = dir / "a.dll", b = dir / "b.dll";
  const Case cases[] = {
      // The placed b cannot be deleted: its backup is still renamed back over it.
      {FailingFileOps::Call::kRemove,
       1,
       {Info("rollback begin..."), Err("error rolling back create: injected failure"),
        Info("rolled back backup: " + b + ".bak -> " + b), Info("rolled back create: " + a),
        Info("rolled back backup: " + a + ".bak -> " + a), Info("rollback end...")},
       "old b",
       false},
      // b's backup cannot be renamed back: b is left without a file, the backup stays.
      {FailingFileOps::Call::kRename,
       1,
       {Info("rollback begin..."), Info("rolled back create: " + b),
        Err("error rolling back backup: injected failure"), Info("rolled back create: " + a),
        Info("rolled back backup: " + a + ".bak -> " + a), Info("rollback end...")},
       "",
       true},
      // b's backup cannot be made writable (it is read-only).
      {FailingFileOps::Call::kSetMode,
       1,
       {Info("rollback begin..."), Info("rolled back create: " + b),
        Err("error rolling back backup: injected failure"), Info("rolled back create: " + a),
        Info("rolled back backup: " + a + ".bak -> " + a), Info("rollback end...")},
       "",
       true},
  };
  for (const Case& c : cases) {
    WriteFile(a + ".bak", "old a");
    WriteFile(a, "new a");
    WriteFile(b + ".bak", "old b");
    ASSERT_TRUE(SetModeBits(b + ".bak", 0444));
    WriteFile(b, "new b");
    FailingFileOps ops;
    ops.FailOn(c.call, c.nth);
    CaptureLog log;

    rollback({BackupEntry(a), CreateEntry(a), BackupEntry(b), CreateEntry(b)}, ops);

    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(ReadFile(a), "old a");
    EXPECT_EQ(ReadFile(b), c.b_content);
    EXPECT_EQ(std::filesystem::exists(b + ".bak"), c.b_backup_left);
    // Whatever holds b's old content keeps its read-only bits.
    EXPECT_EQ(ModeOf(c.b_backup_left ? b + ".bak" : b), ModeAsSeen(0444));
    // Windows deletes no read-only file.
    SetModeBits(c.b_backup_left ? b + ".bak" : b, 0644);
    std::filesystem::remove(b + ".bak");
    std::filesystem::remove(b);
  }
}

// Every state a run that was cut short can leave one file in, for the journals it can leave: the
// steps announced up front (its backup if it existed, then its move or copy), or announced one at
// a time up to the kill. The replay at start (which puts moved files back at their origin) must
// leave the file as it was before the run, and the same again when it is itself cut short and
// replayed: each state after one of its steps is one of the states below.
TEST(Rollback, EveryStateOneFileCanBeLeftInIsUndoneByTheReplay) {
  struct Case {
    const char* name;
    bool copy;                  // placed by a copy from a shared file, or by moving its ".temp"
    const char* announced;      // the journal: "B" its backup, "C" its move or copy
    const char* live;           // what the installed path holds: "" nothing, "old", "new", "part"
    const char* backup;         // what ".bak" holds: "" nothing, "old", "stale" (an older run's)
    const char* origin;         // what ".temp" holds (moves only): "" nothing, "new"
    const char* expect_live;
    const char* expect_backup;
    const char* expect_origin;  // "" when the run deleted it while undoing itself
  };
  const Case cases[] = {
      // A replaced file, moved: backup, then move. Undone in the run: placed file deleted, then
      // the backup put back; undone by the replay: placed file renamed back, then the backup.
      {"nothing made", false, "BC", "old", "", "new", "old", "", "new"},
      {"nothing made, backup announced", false, "B", "old", "", "new", "old", "", "new"},
      {"backup made", false, "BC", "", "old", "new", "old", "", "new"},
      {"backup made, move not announced", false, "B", "", "old", "new", "old", "", "new"},
      {"both made", false, "BC", "new", "old", "", "old", "", "new"},
      {"undone in the run up to the backup", false, "BC", "", "old", "", "old", "", ""},
      {"undone in the run", false, "BC", "old", "", "", "old", "", ""},
      {"failed move, backup put back", false, "BC", "old", "", "new", "old", "", "new"},
      {"an older backup, its own not made", false, "B", "old", "stale", "new", "old", "stale",
       "new"},
      // A file the run adds by a move.
      {"added: nothing made", false, "C", "", "", "new", "", "", "new"},
      {"added: moved", false, "C", "new", "", "", "", "", "new"},
      {"added: undone in the run", false, "C", "", "", "", "", "", ""},
      // A replaced file, copied: backup, then a copy that may be cut short.
      {"copy: nothing made", true, "BC", "old", "", "", "old", "", ""},
      {"copy: backup made", true, "BC", "", "old", "", "old", "", ""},
      {"copy: copy begun", true, "BC", "part", "old", "", "old", "", ""},
      {"copy: copy made", true, "BC", "new", "old", "", "old", "", ""},
      // A file the run adds by a copy.
      {"copy added: nothing made", true, "C", "", "", "", "", "", ""},
      {"copy added: copy begun", true, "C", "part", "", "", "", "", ""},
  };
  const auto put = [](const std::string& path, const char* content) {
    std::filesystem::remove(path);
    if (*content != '\0') WriteFile(path, content);
  };
  const auto held = [](const std::string& path) {
    return std::filesystem::exists(path) ? ReadFile(path) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string live = dir / "current/f.dll";
    const std::string origin = c.copy ? dir / "shared/f.dll" : live + ".temp";
    put(live, c.live);
    put(live + ".bak", c.backup);
    put(origin, c.copy ? "new" : c.origin);
    CommandJournal journal;
    for (const char* step = c.announced; *step != '\0'; ++step) {
      journal.push_back(*step == 'B' ? BackupEntry(live)
                                     : CommandRecord{UpdateFileCommand::CommandCreate, origin, live});
    }
    for (int replay = 1; replay <= 2; ++replay) {
      rollback(journal, platform::DefaultReplaceFileOps(), StagedOrigins::kRestore);
      EXPECT_EQ(held(live), c.expect_live) << "replay " << replay;
      EXPECT_EQ(held(live + ".bak"), c.expect_backup) << "replay " << replay;
      EXPECT_EQ(held(origin), c.copy ? "new" : c.expect_origin) << "replay " << replay;
    }
  }
}

TEST(RemoveBackupFiles, DeletesEveryBackupBelowTheInstallRoot) {
  TempDir dir;
  WriteFile(dir / "x.bak", "x");
  WriteFile(dir / "current/lib/y.bak", "y");
  WriteFile(dir / "current/lib/y", "y");
  CaptureLog log;

  RemoveBackupFiles(dir.str());

  EXPECT_FALSE(std::filesystem::exists(dir / "x.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir / "current/lib/y.bak"));
  EXPECT_EQ(ReadFile(dir / "current/lib/y"), "y");
}

}  // namespace
}  // namespace lxu
