/*
 * Runs Extract on real files in a temporary folder and checks the files, the log, the journal and
 * the host calls afterwards. Each run gets a new Deferred, which lays out the installation but
 * writes no plan; a test stores its own plan text first, or none. The tests cover a plan that is
 * applied, an empty one, one that cannot be loaded and one that is refused.
 */
#include "update/update_extract.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sprintf.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "update/common/file_system_for_test.h"
#include "update/recording_host_for_test.h"
#include "utils/exit_barrier.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using testing::CaptureLog;
using testing::LogLine;
using testing::ReadFile;
using testing::RecordingHost;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// An installation with files deferred by an earlier run: <dir>/app/current/a.dll (installed, with
// a.dll.temp beside it) and b.dll (new), the stored plan in <dir>/appdata/Product/replace.json.
struct Deferred {
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed after everything that uses them.
  TempDir dir;
  std::string root = dir / "app";
  std::string a = dir / "app/current/a.dll";
  std::string b = dir / "app/current/b.dll";
  std::string plan_file = dir / "appdata/Product/replace.json";
  std::string staging = dir / "staging";
  Settings settings;
  ReplaceOptions options;
  ExitBarrier barrier;
  UpdateRecord plan;
  CommandJournal journal;
  RecordingHost host;

  Deferred() {
    settings.Product = "Product";
    settings.Startup = "1";
    settings.Handle = 1;
    settings.SaveCount = 5;
    options.appData = AppDataFolder(dir / "appdata");
    // Captures this, so a Deferred must stay where it was constructed and not be copied or moved.
    options.stagingFolder = [this]() -> Result<std::string> { return {staging, {}}; };
    WriteFile(a, "old a");
    WriteFile(a + ".temp", "new a");
    WriteFile(b + ".temp", "new b");
    WriteFile(staging + "/pkg.zip", "package");
    // Only the product folder is made. Without a plan file in it, Extract gets past
    // NewReplaceManager and fails in Get.
    fs::create_directories(dir / "appdata/Product");
  }

  // FileHash is computed from the content passed in, not from the file on disk, so the caller must
  // pass what the origin is meant to hold.
  std::string Record(const std::string& origin, const std::string& destination,
                     std::string_view content) const {
    return Sprintf(
        R"({"OriginPath":"%s","DestinationPath":"%s","Operate":0,"FileHash":"%s","TryCount":0})",
        testing::JsonPathText(origin), testing::JsonPathText(destination),
        hash_wrapper::GetStringMd5(content));
  }
  // One record replaces an installed file and the other adds a new one, so a single run covers
  // both with and without a backup.
  std::string TwoMoves() const {
    return R"({"UpdateVersion":"1.0.0.3","FileCommandQueue":[)" + Record(a + ".temp", a, "new a") +
           "," + Record(b + ".temp", b, "new b") + "]}";
  }

  void Run() { Extract(settings, root, plan, journal, host.calls(), barrier, options); }
};

TEST(Extract, AppliesTheStoredPlanAndRemovesIt) {
  // The second pass puts the three bytes of a UTF-8 byte-order mark before the same JSON; the
  // outcome must not differ.
  for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(bom.empty() ? "plain" : "with byte-order mark");
    Deferred d;
    WriteFile(d.plan_file, bom + d.TwoMoves());
    CaptureLog log;

    d.Run();

    EXPECT_EQ(ReadFile(d.a), "new a");
    EXPECT_EQ(ReadFile(d.a + ".bak"), "old a");
    EXPECT_EQ(ReadFile(d.b), "new b");
    EXPECT_FALSE(fs::exists(d.a + ".temp"));
    EXPECT_FALSE(fs::exists(d.b + ".temp"));
    EXPECT_FALSE(fs::exists(d.plan_file));
    EXPECT_FALSE(fs::exists(d.staging));
    EXPECT_EQ(d.plan.UpdateVersion, "1.0.0.3");
    // Three entries for two records, in line with the changes on disk: a.dll kept as a.dll.bak and
    // two .temp files put in place. There was no b.dll to back up.
    EXPECT_EQ(d.journal.size(), 3u);
    EXPECT_EQ(d.host.progress().size(), 4u);
    EXPECT_EQ(d.host.completed(), 1);
    EXPECT_TRUE(log.Contains("entry local file replace,FileCommandQueue length 2"));
    for (const LogLine& line : log.lines()) EXPECT_LT(line.level, Level::kWarn) << line.msg;
  }
}

TEST(Extract, EmptyStoredPlanStillEndsTheRun) {
  Deferred d;
  WriteFile(d.root + "/1.0.0.1/a.dll", "very old");
  // Replaces the fixture's 5, so that the older version folder is not kept. Its removal shows that
  // the clean-up runs even when there is no file to replace.
  d.settings.SaveCount = 0;
  WriteFile(d.plan_file, R"({"UpdateVersion":"1.0.0.3","FileCommandQueue":[]})");
  CaptureLog log;

  d.Run();

  EXPECT_TRUE(log.Contains("entry local file replace,FileCommandQueue length 0"));
  EXPECT_FALSE(fs::exists(d.root + "/1.0.0.1"));
  EXPECT_FALSE(fs::exists(d.staging));
  EXPECT_FALSE(fs::exists(d.plan_file));
  EXPECT_EQ(d.host.completed(), 1);
  EXPECT_EQ(ReadFile(d.a), "old a");
}

TEST(Extract, PlanThatCannotBeFoundReadOrParsedChangesNothing) {
  struct Case {
    const char* name;
    std::string product;
    std::string content;  // empty: no plan file
    LogLine line;
  };
  // Both cases end in "save path is empty", but at different steps: the first has the folder and
  // fails in Get with an error, the second has no folder and fails in NewReplaceManager with a
  // warning.
  const Case cases[] = {
      {"no plan", "Product", "", {Level::kError, "read replacement data fail: save path is empty"}},
      {"no product folder", "Missing", "", {Level::kWarn, "extract error: save path is empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deferred d;
    d.settings.Product = c.product;
    CaptureLog log;

    d.Run();

    // Compares the whole log, so any further line fails the test as well.
    EXPECT_EQ(log.lines(), std::vector<LogLine>{c.line});
    EXPECT_EQ(ReadFile(d.a), "old a");
    EXPECT_EQ(ReadFile(d.a + ".temp"), "new a");
    // The staging folder is still there and the host was not told, both signs that
    // replaceUpdateFile was not entered.
    EXPECT_TRUE(fs::exists(d.staging));
    EXPECT_EQ(d.host.completed(), 0);
    EXPECT_TRUE(d.plan.FileCommandQueue.empty());
  }

  Deferred d;
  // Valid up to the point where it breaks off: the closing "]}" is absent.
  WriteFile(d.plan_file, R"({"UpdateVersion":"1.0.0.3","FileCommandQueue":[)");
  CaptureLog log;
  d.Run();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::kError);
  // rfind from position 0 is a prefix test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(
      log.lines()[0].msg.rfind("deserialise updated record fail: failed to deserialize JSON: ", 0),
      0u)
      << log.lines()[0].msg;
  // An unreadable plan stays on disk, whereas a refused one is removed with the failed run.
  EXPECT_TRUE(fs::exists(d.plan_file));
  EXPECT_EQ(ReadFile(d.a), "old a");
  EXPECT_EQ(d.host.completed(), 0);
}

TEST(Extract, RecordOutsideTheInstallationIsRefused) {
  struct Case {
    const char* name;
    // Which record of the otherwise sound plan is bad, as (origin, destination) below <dir>.
    std::string origin;
    std::string destination;
  };
  // The climbing path starts below the root as text, but app/current/../.. leads back to <dir>, so
  // it ends at <dir>/victim/x.dll. A plain prefix comparison would let it through.
  const Case cases[] = {
      {"destination elsewhere", "app/current/x.dll.temp", "victim/x.dll"},
      {"origin elsewhere", "victim/x.dll", "app/current/x.dll"},
      {"climbing out", "app/current/x.dll.temp", "app/current/../../victim/x.dll"},
      {"relative", "app/current/x.dll.temp", "x.dll"},
      {"the root itself", "app/current/x.dll.temp", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deferred d;
    WriteFile(d.dir / "victim/x.dll", "someone else's file");
    // The origin really exists, so a missing file cannot be what stops the run.
    WriteFile(d.dir / "app/current/x.dll.temp", "new x");
    const std::string origin = c.origin.starts_with("app/") || c.origin.starts_with("victim/")
                                   ? d.dir / c.origin
                                   : c.origin;
    // Tests for "app" without a slash so that the root case becomes d.root too. The bare "x.dll"
    // matches neither prefix and stays relative.
    const std::string destination =
        c.destination.starts_with("app") || c.destination.starts_with("victim/")
            ? d.dir / c.destination
            : c.destination;
    // The sound record comes first: a check made record by record during the run would already
    // have replaced a.dll before it met the bad one.
    WriteFile(d.plan_file, R"({"UpdateVersion":"1.0.0.3","FileCommandQueue":[)" +
                               d.Record(d.a + ".temp", d.a, "new a") + "," +
                               d.Record(origin, destination, "new x") + "]}");
    CaptureLog log;

    d.Run();

    // Nothing of the plan is put in place, the sound record included.
    EXPECT_EQ(ReadFile(d.dir / "victim/x.dll"), "someone else's file");
    EXPECT_FALSE(fs::exists(d.dir / "victim/x.dll.bak"));
    EXPECT_EQ(ReadFile(d.a), "old a");
    EXPECT_EQ(ReadFile(d.a + ".temp"), "new a");
    EXPECT_FALSE(fs::exists(d.a + ".bak"));
    // An empty journal shows that the refusal came before any command was carried out.
    EXPECT_TRUE(d.journal.empty());
    EXPECT_EQ(d.host.progress().size(), 0u);
    EXPECT_TRUE(fs::exists(d.staging));
    // The run ends as a failed one: the host is told and the plan is removed.
    EXPECT_EQ(d.host.completed(), 1);
    EXPECT_FALSE(fs::exists(d.plan_file));
    const std::vector<std::string> messages = log.messages();
    // Guards the fixed indexes below; further lines may follow these four.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(log.lines()[0],
              (LogLine{Level::kError, "replacement record outside the installation " + d.root +
                                          ": " + origin + " -> " + destination}));
    EXPECT_EQ(messages[1], "local file replace fail.");
    // Rollback is entered and logged even though the journal holds nothing to undo.
    EXPECT_EQ(messages[2], "rollback begin...");
    EXPECT_EQ(messages[3], "rollback end...");
  }
}

}  // namespace
}  // namespace lxu
