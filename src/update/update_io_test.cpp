/*
 * Runs the update's file replacement against real files in a temporary folder and checks what is
 * left on disk, in the journal, in the plan's queue, in the log and at the host. An Install
 * fixture builds the tree, its helpers queue records with matching digests, and Run hands the
 * whole state to replaceUpdateFile. Failures come from a wrong digest, an obstacle in the tree or
 * a rename set to fail by its ordinal, so those tests depend on the exact order of renames in a
 * run. The later tests call the version-folder pruning, the live-folder copy and isStartup
 * directly, without the fixture.
 */
#include "update/update_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/file_ops.h"
#include "support/capture_log.h"
#include "support/failing_file_ops.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"
#include "update/common/file_system_for_test.h"
#include "update/recording_host_for_test.h"
#include "utils/exit_barrier.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using testing::CaptureLog;
using testing::FailingFileOps;
using testing::JoinNative;
using testing::kWindows;
using testing::LogLine;
using testing::ModeAsSeen;
using testing::ModeOf;
using testing::ReadFile;
using testing::RecordingHost;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// A journal as comparable texts: "<operation> <source> -> <destination>".
std::vector<std::string> Entries(const CommandJournal& journal) {
  std::vector<std::string> out;
  for (const CommandRecord& entry : journal) {
    // The operation is printed as its enumerator's number. Backup and Create below spell these as
    // 0 and 1, so renumbering the enum breaks the comparisons in the tests.
    out.push_back(std::to_string(static_cast<int>(entry.Operation)) + " " + entry.SourcePath +
                  " -> " + entry.DestinationPath);
  }
  return out;
}
std::string Backup(const std::string& path) { return "0 " + path + " -> " + path + ".bak"; }
std::string Create(const std::string& origin, const std::string& destination) {
  return "1 " + origin + " -> " + destination;
}

// An installation below a temporary folder: <dir>/app with "current" and version folders, the
// staging folder <dir>/staging and the plan store below <dir>/appdata/Product.
struct Install {
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed last, after everything that refers to the tree.
  TempDir dir;
  std::string root = dir / "app";
  std::string staging = dir / "staging";
  std::string plan_file = dir / "appdata/Product/replace.json";
  Settings settings;
  ReplaceOptions options;
  ExitBarrier barrier;
  UpdateRecord plan;
  CommandJournal journal;

  Install() {
    settings.Product = "Product";
    settings.Startup = "1";
    settings.SaveCount = 1;
    plan.UpdateVersion = "1.0.0.3";
    options.appData = AppDataFolder(dir / "appdata");
    // The lambda holds `this`, so an Install must not be copied or moved after construction.
    // Reading `staging` through it also means the path is looked up when the run asks for it, not
    // here.
    options.stagingFolder = [this]() -> Result<std::string> { return {staging, {}}; };
    // The run works on the `plan` member, so the empty queue in this file does not limit it. The
    // tests look only at whether the file still exists afterwards.
    WriteFile(plan_file, R"({"UpdateVersion":"1.0.0.3","FileCommandQueue":[]})");
    WriteFile(staging + "/pkg.zip", "package");
    WriteFile(root + "/1.0.0.1/a.dll", "very old a");
    WriteFile(root + "/1.0.0.2/a.dll", "old a");
  }

  std::string Live(const std::string& name) const { return root + "/current/" + name; }

  // An installed file with its content and bits.
  void Installed(const std::string& name, std::string_view content, std::intptr_t mode = 0755) {
    WriteFile(Live(name), content);
    // The bits are set after the content is written, because a mode such as 0555 would refuse the
    // write.
    EXPECT_TRUE(testing::SetModeBits(Live(name), mode));
  }
  // A move record: the unpacked new content waits beside the destination.
  void Move(const std::string& name, std::string_view content, std::string hash = "") {
    WriteFile(Live(name) + ".temp", content);
    // Without an explicit digest the record gets the true one and passes verification. A test that
    // wants a mismatch passes the digest of some other text, so the move itself still works and
    // only the check after it fails.
    if (hash.empty()) hash = hash_wrapper::GetStringMd5(content);
    plan.FileCommandQueue.push_back(
        {Live(name) + ".temp", Live(name), ReplaceOperate::OperateMove, std::move(hash), 0, ""});
  }
  // A copy record from the new version's folder.
  void Copy(const std::string& name, std::string_view content) {
    // The origin lies in the folder of the version being installed. That folder is not older than
    // UpdateVersion, so pruning leaves it alone and a test can check that a copy keeps its origin.
    const std::string origin = root + "/1.0.0.3/" + name;
    WriteFile(origin, content);
    plan.FileCommandQueue.push_back(
        {origin, Live(name), ReplaceOperate::OperateCopy, hash_wrapper::GetStringMd5(content), 0,
         ""});
  }

  void Run(HostCalls* host, platform::ReplaceFileOps* ops = nullptr) {
    // Set on every call, so null brings back the real file-system calls. Other options, such as
    // inUseSleep, stay as the test left them.
    options.fileOps = ops;
    replaceUpdateFile(settings, root, plan, journal, host, barrier, options);
  }
};

// True when `lines` holds `expected` in this order (other lines may come between).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
  auto it = lines.begin();
  for (const std::string& want : expected) {
    // The search resumes where the last match ended, not at the start, which is what enforces the
    // order.
    it = std::find(it, lines.end(), want);
    if (it == lines.end())
      return ::testing::AssertionFailure() << "missing or out of order: " << want;
    // Stepping past the match makes a repeated expectation need a second line: expecting {x, x} in
    // {x, y} fails.
    ++it;
  }
  return ::testing::AssertionSuccess();
}

// Covers the three kinds of record a good run meets: a move over an installed file, a move to a
// place where nothing was, and a copy over an installed file.
TEST(ReplaceUpdateFile, PutsFilesInPlaceWithBackupsAndTellsTheHost) {
  Install in;
  // Read-only on purpose: the file must still be replaceable, and its backup must carry the same
  // bits.
  in.Installed("a.dll", "old a", 0555);
  in.Installed("lib/c.so", "old c", 0644);
  in.Move("a.dll", "new a");
  in.Move("b.dll", "new b");  // not installed yet
  in.Copy("lib/c.so", "new c");
  RecordingHost host(in.barrier);
  CaptureLog log;

  in.Run(host.calls());

  const std::string a = in.Live("a.dll"), b = in.Live("b.dll"), c = in.Live("lib/c.so");
  EXPECT_EQ(ReadFile(a), "new a");
  EXPECT_EQ(ReadFile(b), "new b");
  EXPECT_EQ(ReadFile(c), "new c");
  EXPECT_EQ(hash_wrapper::GetFileMD5(a), hash_wrapper::GetStringMd5("new a"));
  EXPECT_EQ(ReadFile(a + ".bak"), "old a");
  EXPECT_EQ(ModeOf(a + ".bak"), ModeAsSeen(0555));
  EXPECT_EQ(ReadFile(c + ".bak"), "old c");
  EXPECT_EQ(ModeOf(c + ".bak"), ModeAsSeen(0644));
  // Nothing was installed under this name, so there was nothing to back up. The journal below
  // accordingly has only a create entry for it.
  EXPECT_FALSE(fs::exists(b + ".bak"));
  EXPECT_FALSE(fs::exists(a + ".temp"));
  EXPECT_FALSE(fs::exists(b + ".temp"));
  EXPECT_EQ(ReadFile(in.root + "/1.0.0.3/lib/c.so"), "new c");  // a copy's origin stays
  EXPECT_TRUE(in.plan.FileCommandQueue.empty());
  // For each replaced file the backup entry comes before the create entry. A rollback walking the
  // journal backwards therefore removes the new file first and frees the name for the old one.
  EXPECT_EQ(Entries(in.journal),
            (std::vector<std::string>{Backup(a), Create(a + ".temp", a), Create(b + ".temp", b),
                                      Backup(c), Create(in.root + "/1.0.0.3/lib/c.so", c)}));

  using P = RecordingHost::Progress;
  // The last number is the queue's length at the start. It stays 3 although the queue shrinks with
  // each record.
  EXPECT_EQ(host.progress(), (std::vector<P>{{a, ProgressState::Begin, 3},
                                             {a, ProgressState::End, 3},
                                             {b, ProgressState::Begin, 3},
                                             {b, ProgressState::End, 3},
                                             {c, ProgressState::Begin, 3},
                                             {c, ProgressState::End, 3}}));
  EXPECT_EQ(host.completed(), 1);
  // The run holds the exit barrier throughout and lets go of it at the end.
  EXPECT_EQ(host.held_during_progress(), std::vector<int>(6, 1));
  EXPECT_EQ(in.barrier.held(), 0);

  // SaveCount 1 keeps 1.0.0.2; the staging folder and the stored plan are gone.
  EXPECT_FALSE(fs::exists(in.root + "/1.0.0.1"));
  EXPECT_TRUE(fs::exists(in.root + "/1.0.0.2/a.dll"));
  EXPECT_FALSE(fs::exists(in.staging));
  EXPECT_FALSE(fs::exists(in.plan_file));

  EXPECT_TRUE(
      InOrder(log.messages(),
              {"entry local file replace,FileCommandQueue length 3",
               "backup successful: " + a + " -> " + a + ".bak", "move file: " + a + ".temp -> " + a,
               "move file: " + b + ".temp -> " + b, "backup successful: " + c + " -> " + c + ".bak",
               "copy file: " + in.root + "/1.0.0.3/lib/c.so -> " + c,
               "Removed directory: " + JoinNative(in.root, "1.0.0.1"),
               "get update download temporary folder is: " + in.staging,
               "update complete,notify client."}));
  // A good run must log nothing at Error level, so a harmless condition reported as an error fails
  // here.
  for (const LogLine& line : log.lines()) EXPECT_NE(line.level, Level::kError) << line.msg;
}

// The three records end in different states: a is placed and verified, b is placed but fails its
// check, and c is never reached. The rollback has to undo the first two and leave the third alone.
TEST(ReplaceUpdateFile, HashMismatchInTheMiddleRollsEverythingBack) {
  Install in;
  in.Installed("a.dll", "old a", 0555);
  in.Installed("b.dll", "old b", 0700);
  in.Installed("c.dll", "old c");
  in.Move("a.dll", "new a");
  // The digest belongs to another text, so the backup and the move of b succeed and the run fails
  // only at the check.
  in.Move("b.dll", "new b", hash_wrapper::GetStringMd5("something else"));
  in.Move("c.dll", "new c");
  RecordingHost host(in.barrier);
  CaptureLog log;

  in.Run(host.calls());

  const std::string a = in.Live("a.dll"), b = in.Live("b.dll"), c = in.Live("c.dll");
  EXPECT_EQ(ReadFile(a), "old a");
  EXPECT_EQ(ModeOf(a), ModeAsSeen(0555));
  EXPECT_EQ(ReadFile(b), "old b");
  EXPECT_EQ(ModeOf(b), ModeAsSeen(0700));
  EXPECT_EQ(ReadFile(c), "old c");
  for (const auto& path : {a, b, c}) EXPECT_FALSE(fs::exists(path + ".bak")) << path;
  EXPECT_EQ(ReadFile(c + ".temp"), "new c");  // never touched
  // The record that failed its check has left the queue; only the one not handled yet is still
  // there.
  ASSERT_EQ(in.plan.FileCommandQueue.size(), 1u);
  EXPECT_EQ(in.plan.FileCommandQueue[0].DestinationPath, c);

  using P = RecordingHost::Progress;
  // End is sent only once a file has passed its check, so b has a Begin without an End.
  EXPECT_EQ(host.progress(), (std::vector<P>{{a, ProgressState::Begin, 3},
                                             {a, ProgressState::End, 3},
                                             {b, ProgressState::Begin, 3}}));
  EXPECT_EQ(host.completed(), 1);
  EXPECT_EQ(in.barrier.held(), 0);
  // A failed run prunes nothing and keeps the staging folder; the plan file still goes.
  EXPECT_TRUE(fs::exists(in.root + "/1.0.0.1"));
  EXPECT_TRUE(fs::exists(in.staging + "/pkg.zip"));
  EXPECT_FALSE(fs::exists(in.plan_file));

  // The journal is undone from its newest entry: b before a, and within each file the create
  // before the backup.
  EXPECT_TRUE(InOrder(log.messages(),
                      {"local file replace fail.", "rollback begin...", "rolled back create: " + b,
                       "rolled back backup: " + b + ".bak -> " + b, "rolled back create: " + a,
                       "rolled back backup: " + a + ".bak -> " + a, "rollback end...",
                       "update complete,notify client."}));
  EXPECT_FALSE(log.Contains("move file: " + c + ".temp -> " + c));
}

// A failed move or copy costs only its own record. The old file comes back at once, and the run
// continues with the next record and counts as a success.
TEST(ReplaceUpdateFile, FailedMoveOrCopyAfterABackupPutsTheBackupBackAtOnce) {
  struct Case {
    const char* name;
    bool copy;
    std::string warn_prefix;
  };
  for (const Case& t :
       {Case{"move", false, "error moving file: "}, Case{"copy", true, "error copying file: "}}) {
    SCOPED_TRACE(t.name);
    Install in;
    in.Installed("a.dll", "old a", 0555);
    in.Installed("b.dll", "old b");
    FailingFileOps ops;
    if (t.copy) {
      in.Copy("a.dll", "new a");
      // The copy fails for a real reason here, with no injected failure. The move case below needs
      // one, because its origin must exist while its rename fails.
      fs::remove(in.plan.FileCommandQueue[0].OriginPath);  // the copy then fails
    } else {
      in.Move("a.dll", "new a");
      ops.FailOn(FailingFileOps::Call::kRename, 2);  // 1: backup of a.dll, 2: its move
    }
    in.Move("b.dll", "new b");
    RecordingHost host(in.barrier);
    CaptureLog log;

    in.Run(host.calls(), &ops);

    const std::string a = in.Live("a.dll"), b = in.Live("b.dll");
    EXPECT_EQ(ReadFile(a), "old a");
    EXPECT_EQ(ModeOf(a), ModeAsSeen(0555));
    EXPECT_FALSE(fs::exists(a + ".bak"));
    EXPECT_EQ(ReadFile(b), "new b");  // the run went on and succeeded
    // The backup entry of a is dropped again once the backup is back in place. If it stayed, a
    // later rollback would try to restore a backup that no longer exists.
    EXPECT_EQ(Entries(in.journal), (std::vector<std::string>{Backup(b), Create(b + ".temp", b)}));
    using P = RecordingHost::Progress;
    EXPECT_EQ(host.progress(), (std::vector<P>{{a, ProgressState::Begin, 2},
                                               {b, ProgressState::Begin, 2},
                                               {b, ProgressState::End, 2}}));
    EXPECT_EQ(host.completed(), 1);
    // The staging folder is deleted only after a successful run, so its absence shows that the
    // dropped record did not make the run a failed one.
    EXPECT_FALSE(fs::exists(in.staging));
    ASSERT_TRUE(InOrder(log.messages(), {"rolled back backup: " + a + ".bak -> " + a,
                                         "move file: " + b + ".temp -> " + b}));
    const std::vector<LogLine> lines = log.lines();
    // Looks at the first warning of the run, which must name the failed operation; the error text
    // behind the prefix may vary.
    const auto warn = std::find_if(lines.begin(), lines.end(),
                                   [](const LogLine& l) { return l.level == Level::kWarn; });
    ASSERT_NE(warn, lines.end());
    EXPECT_EQ(warn->msg.rfind(t.warn_prefix, 0), 0u) << warn->msg;
    EXPECT_FALSE(log.Contains("local file replace fail."));
  }
}

TEST(ReplaceUpdateFile, FailedCopyWhereNothingWasLeavesNothingBehind) {
  Install in;
  // A folder as a copy's origin: the copy creates the destination, then fails to read.
  const std::string origin = in.root + "/1.0.0.3/new.so";
  fs::create_directories(origin);
  {
    // Scoped so that the log lines of the trial copy are captured apart from those of the run
    // below.
    CaptureLog quiet;
    // A trial copy establishes the precondition: a copy from this origin fails and yet leaves a
    // destination behind. Without such a leftover the run would have nothing to clean up, and the
    // test would pass without proving anything.
    ASSERT_FALSE(file_wrapper::Copy(origin, in.dir / "probe").ok());
    if (kWindows && !fs::exists(in.dir / "probe")) {
      GTEST_SKIP() << "a copy that fails after making its destination: Windows opens no folder "
                      "for reading, so such a copy fails before it makes anything";
    }
    ASSERT_TRUE(fs::exists(in.dir / "probe")) << "the copy no longer leaves a partial file";
  }
  in.plan.FileCommandQueue.push_back(
      {origin, in.Live("new.so"), ReplaceOperate::OperateCopy, hash_wrapper::GetStringMd5(""), 0,
       ""});
  in.Move("b.dll", "new b");
  CaptureLog log;

  in.Run(nullptr);

  EXPECT_FALSE(fs::exists(in.Live("new.so")));
  EXPECT_EQ(ReadFile(in.Live("b.dll")), "new b");
  // The failed copy leaves no journal entry, and b.dll was not installed before, so a single
  // create entry is all there is.
  EXPECT_EQ(Entries(in.journal),
            (std::vector<std::string>{Create(in.Live("b.dll.temp"), in.Live("b.dll"))}));
  EXPECT_FALSE(log.Contains("local file replace fail."));
  EXPECT_FALSE(fs::exists(in.plan_file));
}

// The exception to dropping a failed record: when its backup cannot be put back, the destination
// is missing, and going on would leave it so. The run fails instead, and the backup entry kept in
// the journal gives the rollback a second try.
TEST(ReplaceUpdateFile, BackupThatCannotBePutBackFailsTheRunSoRollbackRetries) {
  Install in;
  in.Installed("a.dll", "old a");
  in.Installed("b.dll", "old b");
  in.Move("a.dll", "new a");
  in.Move("b.dll", "new b");
  FailingFileOps ops;
  // 1 backup a, 2 move a, 3 backup b, 4 move b fails, 5 putting b's backup back fails; the
  // rollback's renames (6 on) succeed.
  ops.FailOn(FailingFileOps::Call::kRename, 4, 2);
  CaptureLog log;

  in.Run(nullptr, &ops);

  // This file had been placed and verified, but a failed run takes back every file, not only the
  // one that failed.
  EXPECT_EQ(ReadFile(in.Live("a.dll")), "old a");
  EXPECT_EQ(ReadFile(in.Live("b.dll")), "old b");
  EXPECT_FALSE(fs::exists(in.Live("a.dll.bak")));
  EXPECT_FALSE(fs::exists(in.Live("b.dll.bak")));
  EXPECT_TRUE(InOrder(log.messages(),
                      {"error rolling back backup: injected failure", "local file replace fail.",
                       "rolled back backup: " + in.Live("b.dll.bak") + " -> " + in.Live("b.dll"),
                       "rolled back create: " + in.Live("a.dll"), "rollback end..."}));
}

TEST(ReplaceUpdateFile, DestinationThatCannotBeBackedUpEndsTheRunAndRollsBack) {
  Install in;
  in.Installed("a.dll", "old a");
  in.Installed("b.dll", "old b");
  in.Installed("c.dll", "old c");
  in.Move("a.dll", "new a");
  in.Move("b.dll", "new b");
  in.Move("c.dll", "new c");
  // A rename cannot put a file over a folder with something in it, so the backup of b fails on the
  // real file system without injection.
  WriteFile(in.Live("b.dll.bak/blocker"), "a folder under the backup's name");
  RecordingHost host(in.barrier);
  CaptureLog log;

  in.Run(host.calls());

  const std::string a = in.Live("a.dll"), b = in.Live("b.dll"), c = in.Live("c.dll");
  EXPECT_EQ(ReadFile(a), "old a");
  EXPECT_EQ(ReadFile(b), "old b");
  EXPECT_EQ(ReadFile(c), "old c");
  EXPECT_EQ(ReadFile(b + ".temp"), "new b");
  EXPECT_EQ(ReadFile(c + ".temp"), "new c");
  // The queue goes from [a, b, c] to [b, c] once a is placed. The failed backup then sends b to
  // the end, giving [c, b], with only b's TryCount raised.
  ASSERT_EQ(in.plan.FileCommandQueue.size(), 2u);
  EXPECT_EQ(in.plan.FileCommandQueue[0].DestinationPath, c);
  EXPECT_EQ(in.plan.FileCommandQueue[0].TryCount, 0);
  EXPECT_EQ(in.plan.FileCommandQueue[1].DestinationPath, b);
  EXPECT_EQ(in.plan.FileCommandQueue[1].TryCount, 1);
  EXPECT_EQ(host.completed(), 1);

  const std::vector<LogLine> lines = log.lines();
  const auto first_error = std::find_if(lines.begin(), lines.end(),
                                        [](const LogLine& l) { return l.level == Level::kError; });
  ASSERT_NE(first_error, lines.end());
  // Guards the look at the following line: the failed backup is reported by two Error lines in a
  // row, the first naming both paths and the second carrying the failed rename.
  ASSERT_NE(first_error + 1, lines.end());
  EXPECT_EQ(first_error->msg.rfind("error backing up file: " + b + " -> " + b + ".bak: ", 0), 0u);
  EXPECT_EQ((first_error + 1)->level, Level::kError);
  EXPECT_EQ((first_error + 1)->msg.rfind("error backing up file: rename " + b, 0), 0u)
      << (first_error + 1)->msg;
  EXPECT_TRUE(InOrder(log.messages(),
                      {"local file replace fail.", "rollback begin...", "rolled back create: " + a,
                       "rolled back backup: " + a + ".bak -> " + a, "rollback end..."}));
}

// A file held open by another process: a hold that ends is waited out, one that does not fails
// the run, which is rolled back whole and still ends with the notice to the host.
TEST(ReplaceUpdateFile, FileInUseIsWaitedOutOrTheRunRollsBackWhole) {
  // Each try counts as one rename. The first case fails renames 3 to 5 and succeeds at 6, which
  // takes three waits and so needs at least three entries in kInUseRetryDelays. The second fails
  // the first try and the one after each delay, so the retries run out.
  const struct {
    const char* name;
    std::intptr_t held_tries;
    bool installed;
  } cases[] = {{"released after a few tries", 3, true},
               // Every try of b's backup; the rollback's own renames then succeed.
               {"held for good", 1 + static_cast<std::intptr_t>(kInUseRetryDelays.size()), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Installed("a.dll", "old a");
    in.Installed("b.dll", "old b");
    in.Move("a.dll", "new a");
    in.Move("b.dll", "new b");
    FailingFileOps ops;
    // 1 backup a, 2 move a, 3 backup b: b is the one held.
    ops.FailOn(FailingFileOps::Call::kRename, 3, c.held_tries, Error::Kind::kInUse);
    int waits = 0;
    // Stands in for the real wait, so the test takes no time and can count the pauses.
    in.options.inUseSleep = [&waits](std::chrono::milliseconds) { ++waits; };
    RecordingHost host(in.barrier);
    CaptureLog log;

    in.Run(host.calls(), &ops);

    EXPECT_EQ(ReadFile(in.Live("a.dll")), c.installed ? "new a" : "old a");
    EXPECT_EQ(ReadFile(in.Live("b.dll")), c.installed ? "new b" : "old b");
    // When the backup never succeeds, the move is not attempted and the staged file stays where it
    // was.
    EXPECT_EQ(fs::exists(in.Live("b.dll.temp")), !c.installed);
    EXPECT_EQ(waits, c.installed ? 3 : static_cast<int>(kInUseRetryDelays.size()));
    EXPECT_EQ(host.completed(), 1);
    EXPECT_EQ(log.Contains("local file replace fail."), !c.installed);
  }
}

TEST(ReplaceUpdateFile, BarrierIsHeldDuringTheRollback) {
  // Counts the barrier's tokens at every rename, the rollback's included.
  struct ObservingOps : platform::ReplaceFileOps {
    const ExitBarrier* barrier = nullptr;
    std::vector<int> held;
    Error Rename(const std::string& from, const std::string& to) override {
      held.push_back(barrier->held());
      // The qualified call reaches the real rename; an unqualified one would call this override
      // again without end.
      return ReplaceFileOps::Rename(from, to);
    }
  };
  Install in;
  in.Installed("a.dll", "old a");
  // The wrong digest forces a rollback, which adds the third rename to those of the backup and the
  // move.
  in.Move("a.dll", "new a", hash_wrapper::GetStringMd5("other"));
  ObservingOps ops;
  ops.barrier = &in.barrier;
  CaptureLog log;

  in.Run(nullptr, &ops);

  EXPECT_EQ(ReadFile(in.Live("a.dll")), "old a");
  EXPECT_EQ(ops.held, (std::vector<int>{1, 1, 1}));  // backup, move, rollback of the backup
  EXPECT_EQ(in.barrier.held(), 0);
}

// An empty queue counts as worked through, so the run is a success with all that follows from it:
// pruning, deletion of the staging folder, the notice and removal of the plan file.
TEST(ReplaceUpdateFile, EmptyQueueStillEndsTheRun) {
  Install in;
  RecordingHost host(in.barrier);
  CaptureLog log;

  in.Run(host.calls());

  EXPECT_TRUE(log.Contains("entry local file replace,FileCommandQueue length 0"));
  EXPECT_TRUE(host.progress().empty());
  EXPECT_EQ(host.completed(), 1);
  EXPECT_FALSE(fs::exists(in.root + "/1.0.0.1"));
  EXPECT_FALSE(fs::exists(in.staging));
  EXPECT_FALSE(fs::exists(in.plan_file));
}

TEST(ReplaceUpdateFile, WithoutAHostNothingIsSent) {
  Install in;
  in.settings.Startup = "";
  in.Move("a.dll", "new a");
  RecordingHost host(in.barrier);
  CaptureLog log;

  // Even a client at hand is not used when no host was named.
  in.Run(host.calls());

  EXPECT_EQ(ReadFile(in.Live("a.dll")), "new a");
  EXPECT_TRUE(host.progress().empty());
  EXPECT_EQ(host.completed(), 0);
  EXPECT_FALSE(log.Contains("update complete,notify client."));
  // The removal of the stored plan does not depend on a host being present.
  EXPECT_FALSE(fs::exists(in.plan_file));
}

TEST(ReplaceUpdateFile, UnlocatablePlanStoreSkipsTheNoticeAndTheRemoval) {
  Install in;
  // No folder of this name exists below appdata, so the plan store cannot be found. The files are
  // placed all the same; only the notice and the removal are skipped.
  in.settings.Product = "Missing";
  in.Move("a.dll", "new a");
  RecordingHost host(in.barrier);
  CaptureLog log;

  in.Run(host.calls());

  EXPECT_EQ(ReadFile(in.Live("a.dll")), "new a");
  EXPECT_EQ(host.completed(), 0);
  ASSERT_FALSE(log.lines().empty());
  // The warning must be the very last line, which shows that the run ends there without announcing
  // completion.
  EXPECT_EQ(log.lines().back(), (LogLine{Level::kWarn, "extract error: save path is empty"}));
  EXPECT_TRUE(fs::exists(in.plan_file));
}

// Failing to learn the staging folder is not a failure of the replacement: it is logged, the
// folder stays, and the host still gets its notice.
TEST(ReplaceUpdateFile, StagingFolderErrorIsLoggedAndTheRunEnds) {
  Install in;
  in.options.stagingFolder = []() -> Result<std::string> { return {"", Error("no temp")}; };
  RecordingHost host(in.barrier);
  CaptureLog log;

  in.Run(host.calls());

  EXPECT_TRUE(log.Contains("get update download temporary folder error: no temp"));
  EXPECT_TRUE(fs::exists(in.staging));
  EXPECT_EQ(host.completed(), 1);
}

TEST(ReplaceUpdateFile, UnknownOperationPlacesNothingAndRollsBack) {
  Install in;
  in.Installed("a.dll", "old a");
  in.Move("a.dll", "new a");
  // A value that is neither move nor copy. Nothing is placed for it, and the run ends as a failed
  // one with the old file under its own name and no backup left.
  in.plan.FileCommandQueue[0].Operate = static_cast<ReplaceOperate>(5);
  CaptureLog log;

  in.Run(nullptr);

  EXPECT_EQ(ReadFile(in.Live("a.dll")), "old a");
  EXPECT_EQ(ReadFile(in.Live("a.dll.temp")), "new a");
  EXPECT_FALSE(fs::exists(in.Live("a.dll.bak")));
  EXPECT_TRUE(log.Contains("local file replace fail."));
}

TEST(ScanAndFilterDirs, PrunesOldVersionFoldersBeyondTheSaveCount) {
  struct Case {
    std::intptr_t save_count;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {0, {"1.0.0.1", "1.0.0.2", "1.0.0.3"}},  {2, {"1.0.0.1"}}, {3, {}}, {7, {}},
      {-1, {"1.0.0.1", "1.0.0.2", "1.0.0.3"}},
  };
  const std::string no_links = testing::SymlinksMissing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save_count);
    TempDir dir;
    for (const char* name :
         {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5", "current", "logs"}) {
      WriteFile(dir / (std::string(name) + "/f"), name);
    }
    // The name reads as a version older than the rest, but only folders are candidates, so this
    // file must survive each count.
    WriteFile(dir / "1.0.0.0", "a file, not a folder");
    TempDir elsewhere;
    if (no_links.empty()) {
      // A link to a folder outside the root, under the oldest-looking version name. It must be
      // neither picked nor removed.
      ASSERT_TRUE(platform::CreateSymlink(elsewhere.str(), dir / "0.0.0.9").ok());
    }
    CaptureLog log;

    // Picking changes nothing on disk, so the removal below scans the same folders again and must
    // reach the same result.
    Result<std::vector<std::string>> picked = scanAndFilterDirs(dir.str(), "1.0.0.4", c.save_count);
    ASSERT_TRUE(picked.ok()) << picked.err.message();
    EXPECT_EQ(picked.value, c.removed);

    removeMinimumVersionFolder(dir.str(), "1.0.0.4", c.save_count);
    std::vector<std::string> removed_lines;
    for (const std::string& name : c.removed) {
      EXPECT_FALSE(fs::exists(dir / name)) << name;
      removed_lines.push_back("Removed directory: " + (dir / name));
    }
    // An exact comparison: one line for each removed folder, oldest first, and nothing else
    // logged.
    EXPECT_EQ(log.messages(), removed_lines);
    for (const char* kept : {"1.0.0.4", "1.0.0.5", "current", "logs", "1.0.0.0", "0.0.0.9"}) {
      if (!no_links.empty() && std::string_view(kept) == "0.0.0.9") continue;
      // symlink_status looks at the link itself, so the check does not depend on the link's
      // target.
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
    }
  }
  // The skip comes last so that the checks above still run where links cannot be made.
  if (!no_links.empty()) GTEST_SKIP() << "the link among the folders was left out: " << no_links;
}

TEST(ScanAndFilterDirs, ComparesNumbersButSortsNames) {
  TempDir dir;
  for (const char* name : {"1.9.0.1", "1.10.0.0", "1.9.0.0", "2.0"})
    fs::create_directory(dir / name);
  // 1.10.0.0 reads 11000 and 1.9.0.1 reads 1901, both below 20001; 2.0 reads 20 and is below too.
  Result<std::vector<std::string>> picked = scanAndFilterDirs(dir.str(), "2.0.0.0.1", 1);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(picked.value, (std::vector<std::string>{"1.10.0.0", "1.9.0.0", "1.9.0.1"}));
}

TEST(ScanAndFilterDirs, NewVersionThatIsNotANumberStopsPruning) {
  // Dots are dropped before the number is read, so "1.-0" becomes "1-0" and fails on the inner
  // sign. The last value has only digits but is too large for a 64-bit integer.
  for (const char* version : {"", "1.0.a.4", "+", "-", "1.-0", "++1", "99999999999999999999"}) {
    SCOPED_TRACE(version);
    TempDir dir;
    fs::create_directory(dir / "1.0.0.1");
    CaptureLog log;
    Result<std::vector<std::string>> picked = scanAndFilterDirs(dir.str(), version, 0);
    EXPECT_FALSE(picked.ok());
    removeMinimumVersionFolder(dir.str(), version, 0);
    EXPECT_TRUE(fs::exists(dir / "1.0.0.1"));
    // Both calls above met the error, yet there is one line: scanAndFilterDirs only returns it,
    // and removeMinimumVersionFolder does the logging.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              (LogLine{Level::kError, "Error scanning directories: " + picked.err.message()}));
  }
  TempDir dir;
  // A single leading sign is accepted: +8 reads as 8, and both 7 and -5 lie below it. The result
  // is again in name order, where '+' comes before '-', so +7 precedes the smaller -5.
  fs::create_directory(dir / "-5");
  fs::create_directory(dir / "+7");
  Result<std::vector<std::string>> picked = scanAndFilterDirs(dir.str(), "+8", 0);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(picked.value, (std::vector<std::string>{"+7", "-5"}));
}

// A root that cannot be listed ends the pruning with one logged error.
TEST(ScanAndFilterDirs, UnlistableRootIsAnError) {
  TempDir dir;
  CaptureLog log;
  removeMinimumVersionFolder(dir / "missing", "1.0.0.4", 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::kError);
  EXPECT_EQ(log.lines()[0].msg.rfind("Error scanning directories: ", 0), 0u);
}

TEST(BackupCurrentFolder, CopiesTheLiveTree) {
  TempDir dir;
  WriteFile(dir / "current/a.dll", "a");
  WriteFile(dir / "current/lib/b.so", "b");
  CaptureLog log;

  backupCurrentFolder(dir / "current", dir / "1.0.0.2");

  EXPECT_EQ(ReadFile(dir / "1.0.0.2/a.dll"), "a");
  EXPECT_EQ(ReadFile(dir / "1.0.0.2/lib/b.so"), "b");
  // The source must stay in place, although the log line speaks of a move.
  EXPECT_EQ(ReadFile(dir / "current/a.dll"), "a");
  const std::vector<std::string> messages = log.messages();
  // Makes sure there are two separate lines before the first and last are read; lines logged
  // between them are allowed.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(),
            "backup begin,move " + (dir / "current") + " to " + (dir / "1.0.0.2"));
  EXPECT_EQ(messages.back(), "backup end.");
}

TEST(IsStartup, FollowsTheStartupSetting) {
  Settings settings;
  EXPECT_FALSE(isStartup(settings));
  // Any text that is not empty counts as a host being named; the value itself does not matter.
  settings.Startup = "x";
  EXPECT_TRUE(isStartup(settings));
}

}  // namespace
}  // namespace lxu
