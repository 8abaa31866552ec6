// The cost of the write-ahead replace.journal: one replacement run (replaceUpdateFile, as the
// update cycle calls it) over 1,000 small installed files, each with its new content staged as
// ".temp" beside it, with the journal writer disabled (journal:0, as when the app-data folder
// cannot be found), with every step announced up front in one flush (journal:1, what a run does on
// a file system that keeps renames in order) and with a flushed line before each step (journal:2,
// what it does elsewhere; needs the test hooks). Flushes dominate, so the figures are real (wall)
// time. Re-staging the files between runs is not timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/logger.h"
#include "bench_fixtures.h"
#include "config/settings.h"
#include "platform/file_ops.h"
#include "platform/kill_point.h"
#include "update/common/replace.h"
#include "update/common/replace_record.h"
#include "update/update_io.h"
#include "utils/exit_barrier.h"
#include "utils/hash_wrapper.h"

namespace lxu::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr const char* kProduct = "LxBenchJournal";

// Drops the run's log records (two or three per file); the measurement should not include them.
class QuietLog final : public logger {
 public:
  void Write(Level, std::string_view) override {}
};

std::string LiveOf(const std::string& root, int i) {
  char name[48];
  std::snprintf(name, sizeof name, "/current/d%02d/f%04d.dll", i % 20, i);
  return root + name;
}

// 0.5 to 8 KiB of content that differs between the installed and the staged version.
std::string ContentOf(int i, int version) {
  return PartlyCompressible(512 * (1 + i % 16), static_cast<std::uint32_t>(version * kFiles + i));
}

class Installation {
 public:
  explicit Installation(bool journal)
      : root_(ScratchFolder() + (journal ? "/journal-on" : "/journal-off")),
        app_data_(root_ + "/appdata") {
    std::error_code ec;
    fs::remove_all(root_, ec);
    // Without the product folder below app-data the journal cannot be placed and the run goes on
    // without it, exactly as the engine does when the user's folder is missing.
    if (journal) fs::create_directories(app_data_ + "/" + kProduct, ec);
    for (int i = 0; i < kFiles; ++i) {
      if (!WriteWholeFile(LiveOf(root_, i), ContentOf(i, 0))) error_ = "cannot write the files";
      staged_.push_back(ContentOf(i, 1));
      hashes_.push_back(hash_wrapper::GetStringMd5(staged_.back()));
    }
    settings_.ExecuteDir = root_;
    settings_.Product = kProduct;
    settings_.SaveCount = 1;
    options_.appData = AppDataFolder(app_data_);
    options_.stagingFolder = [this]() -> Result<std::string> { return {Staging(), {}}; };
  }

  const std::string& error() const { return error_; }

  // Every file back to its installed content with the new one staged beside it, no backups, and
  // a staging folder for the run to delete. False when a file could not be written.
  bool Stage() {
    plan_ = UpdateRecord{};
    plan_.UpdateVersion = "1.0.0.1";
    journal_.clear();
    std::error_code ec;
    fs::create_directories(Staging(), ec);
    for (int i = 0; i < kFiles; ++i) {
      const std::string live = LiveOf(root_, i);
      fs::remove(live + ".bak", ec);
      if (!WriteWholeFile(live, ContentOf(i, 0)) || !WriteWholeFile(live + ".temp", staged_[i]))
        return false;
      plan_.FileCommandQueue.push_back(
          {live + ".temp", live, ReplaceOperate::OperateMove, hashes_[i], 0, ""});
    }
    return true;
  }

  void Replace() {
    replaceUpdateFile(settings_, root_, plan_, journal_, nullptr, barrier_, options_);
  }

  // The run went through: every file holds its new content's size and nothing stayed queued.
  bool Placed() const {
    if (!plan_.FileCommandQueue.empty()) return false;
    for (int i = 0; i < kFiles; i += 97) {
      if (FileSize(LiveOf(root_, i)) != static_cast<std::int64_t>(staged_[i].size())) return false;
    }
    return !fs::exists(app_data_ + "/" + kProduct + "/replace.journal");
  }

 private:
  std::string Staging() const { return root_ + "/LxUpdateTemp"; }

  std::string root_, app_data_, error_;
  std::vector<std::string> staged_, hashes_;
  Settings settings_;
  ReplaceOptions options_;
  UpdateRecord plan_;
  CommandJournal journal_;
  ExitBarrier barrier_;
};

// Sets LXU_TEST_JOURNAL_EACH_STEP for the life of the object.
class EachStepJournal {
 public:
  explicit EachStepJournal(bool on) : on_(on) {
    if (on_) ::setenv("LXU_TEST_JOURNAL_EACH_STEP", "1", 1);
  }
  ~EachStepJournal() {
    if (on_) ::unsetenv("LXU_TEST_JOURNAL_EACH_STEP");
  }
  EachStepJournal(const EachStepJournal&) = delete;
  EachStepJournal& operator=(const EachStepJournal&) = delete;

 private:
  bool on_;
};

void BM_ReplaceRun(benchmark::State& state) {
  QuietLog quiet;
  ScopedLog scoped(quiet);
  const EachStepJournal each_step(state.range(0) == 2);
  if (state.range(0) == 2 && !platform::JournalEachStepRequested())
    return state.SkipWithError("a journal line per step needs the test hooks (LXU_TEST_HOOKS)");
  Installation installation(state.range(0) != 0);
  if (!installation.error().empty()) return state.SkipWithError(installation.error().c_str());
  // Whether a run may announce its steps up front depends on it.
  const Result<std::string> file_system = platform::FileSystemName(ScratchFolder());
  state.SetLabel(file_system.ok() ? file_system.value : "file system unknown");
  for (auto _ : state) {
    state.PauseTiming();
    if (!installation.Stage()) return state.SkipWithError("cannot stage the files");
    state.ResumeTiming();
    installation.Replace();
    state.PauseTiming();
    if (!installation.Placed()) return state.SkipWithError("the run did not place every file");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}
BENCHMARK(BM_ReplaceRun)
    ->ArgName("journal")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace lxu::bench
