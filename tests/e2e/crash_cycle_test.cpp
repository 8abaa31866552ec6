// The real lxupdater in normal mode, supervised by lxu-host answering "now" and fed by lxu-server
// on loopback, killed at every mutating file-system step of the replacement run of a cycle from
// 1.0.0.0 to 1.0.0.1, then started again: the live folder must be all of one version, byte for
// byte, never a mix, the journal gone, and one more cycle installs 1.0.0.1 whole.
// Two workers, each with its own product, server, host and installation, take the kill points in
// turn, so the real cycles of both run side by side.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "host/program_for_test.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "update/update_journal.h"

namespace {

namespace fs = std::filesystem;
using lxu::testing::Program;
using lxu::testing::ReadTree;
using lxu::testing::StopProgram;
using lxu::testing::TempDir;
using lxu::testing::Tree;
using lxu::testing::WriteTree;
using namespace std::chrono_literals;

constexpr char kOld[] = "1.0.0.0";
constexpr char kNew[] = "1.0.0.1";
constexpr char kCycleEnd[] = "update execute end...";
constexpr int kInstalled = 20;  // files of version A
constexpr int kReplaced = 14;   // of them, the ones B gives new content
constexpr int kAdded = 5;       // files only B has
constexpr int kWorkers = 2;

// Spread over the top folder, sub-folders and, for added files, a folder only B has.
std::string NameOf(int i) {
  static const char* const folders[] = {"", "bin/", "data/locale/", "plugins/"};
  const std::string folder = i >= kInstalled ? "plugins/extra/" : folders[i % 4];
  return folder + "f" + std::to_string(i) + (i % 3 == 0 ? ".dll" : ".dat");
}

Tree VersionA() {
  Tree tree;
  for (int i = 0; i < kInstalled; ++i)
    tree[NameOf(i)] = "version A of file " + std::to_string(i) + std::string(i * 37 % 500, 'a');
  return tree;
}

Tree VersionB() {
  Tree tree = VersionA();
  for (int i = 0; i < kReplaced; ++i)
    tree[NameOf(i)] = "version B of file " + std::to_string(i) + std::string(i * 53 % 700, 'b');
  for (int i = kInstalled; i < kInstalled + kAdded; ++i)
    tree[NameOf(i)] = "added by version B: " + std::to_string(i);
  return tree;
}

// One installation with its own product, package server and host. Kill points are run one at a
// time on it; every program it starts is stopped on every way out.
class Worker {
 public:
  enum class Outcome { kKilled, kWentThrough, kFailed };

  Worker(int index, bool each_step)
      : each_step_(each_step),
        product_("lxu-crash-cycle-" + std::to_string(::getpid()) + "-" + std::to_string(index)),
        home_product_(fs::path(lxu::testing::HomeFolder()) / ".config" / product_),
        root_(tmp_.path() / "install"),
        staging_base_(tmp_.path() / "tmp"),
        out_(tmp_.path() / "out"),
        packages_(tmp_.path() / "packages") {}

  ~Worker() {
    StopProgram(host_);
    StopProgram(server_);
    std::error_code ec;
    fs::remove_all(home_product_, ec);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The live folder of the installation.
  fs::path Installed() const { return root_ / "current"; }

  // Publishes A and B once, starts the server and the host. False (with the failure reported)
  // when any of them could not be brought up.
  bool Prepare() {
    fs::create_directories(staging_base_);
    fs::create_directories(out_);
    fs::create_directories(root_);
    fs::copy_file(LXUPDATER_EXE, root_ / "lxupdater");
    WriteTree(tmp_.path() / "release-a", VersionA());
    WriteTree(tmp_.path() / "release-b", VersionB());
    const std::string base = lxu::testing::StartPackageServer(server_, LXU_SERVER_EXE, out_);
    if (base.empty()) return false;
    for (const auto& [version, folder] :
         {std::pair{kOld, "release-a"}, std::pair{kNew, "release-b"}}) {
      if (!lxu::testing::PublishRelease(LXU_PUBLISH_EXE, product_, version, tmp_.path() / folder,
                                        out_, base))
        return false;
    }
    url_ = base + "/update";
    port_ = lxu::testing::StartReferenceHost(host_, LXU_HOST_EXE, kOld, "now");
    if (port_.empty()) return false;
    // The packages are fetched once: a cycle killed at its first step leaves them verified in the
    // staging folder, and every kill point starts with a copy of them (later cycles verify and
    // keep them instead of fetching them again).
    Reset();
    std::unique_ptr<Program> fetch = StartUpdater(true, 1);
    if (fetch->Wait(60s) != std::optional<int>(128 + SIGKILL)) {
      ADD_FAILURE() << "the cycle that fetches the packages was not killed at its first step\n"
                    << fetch->output();
      return false;
    }
    fs::rename(staging_base_ / "LxUpdateTemp", packages_);
    return true;
  }

  // One kill point: A installed afresh, a supervised cycle killed at its k-th mutating step, a
  // normal start without a host (the interrupted run is dealt with, then the cycle stops at
  // the version request), and one more supervised cycle.
  Outcome Run(int k) {
    Reset();
    {
      std::unique_ptr<Program> run = StartUpdater(true, k);
      if (run->WaitFor(kCycleEnd, 60s)) {
        // k lies past the last step: the run went through.
        StopProgram(run);
        EXPECT_EQ(Live({".bak"}), VersionB());
        EXPECT_FALSE(fs::exists(Journal()));
        return ::testing::Test::HasFailure() ? Outcome::kFailed : Outcome::kWentThrough;
      }
      const std::optional<int> status = run->Wait(5s);
      if (status != std::optional<int>(128 + SIGKILL)) {
        ADD_FAILURE() << "step " << k << ": lxupdater neither finished its cycle nor was killed\n"
                      << run->output();
        return Outcome::kFailed;
      }
    }
    {
      std::unique_ptr<Program> restart = StartUpdater(false, 0);
      const bool stopped = restart->WaitFor("get version error", 10s);
      StopProgram(restart);
      if (!stopped) {
        ADD_FAILURE() << "step " << k << ": the restart did not reach the version request";
        return Outcome::kFailed;
      }
      const Tree live = Live({".temp"});
      EXPECT_TRUE(live == VersionA() || live == VersionB())
          << "step " << k << ": a mix of versions after the restart";
      EXPECT_FALSE(fs::exists(Journal())) << "step " << k;
    }
    {
      std::unique_ptr<Program> again = StartUpdater(true, 0);
      const bool ended = again->WaitFor(kCycleEnd, 60s);
      StopProgram(again);
      EXPECT_TRUE(ended) << "step " << k << ": the cycle after the restart did not end";
      EXPECT_EQ(Live({".bak"}), VersionB()) << "step " << k;
      EXPECT_FALSE(fs::exists(Journal())) << "step " << k;
      EXPECT_FALSE(fs::exists(home_product_ / "replace.json")) << "step " << k;
    }
    return ::testing::Test::HasFailure() ? Outcome::kFailed : Outcome::kKilled;
  }

 private:
  // Reads what the server and the host printed, so that neither blocks on a full pipe (one kill
  // point makes them print far less than a pipe holds).
  void Drain() {
    server_->Collect(5ms);
    host_->Collect(5ms);
  }

  // A installed, nothing else: no version folder, staging folder, journal or plan.
  void Reset() {
    Drain();
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename() != "lxupdater") fs::remove_all(entry.path());
    }
    WriteTree(root_ / "current", VersionA());
    // Read-only files get the owner's write bit for their backup: two more steps each.
    for (int i = 0; i < kInstalled; i += 5) {
      fs::permissions(root_ / "current" / NameOf(i),
                      fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    fs::remove_all(staging_base_ / "LxUpdateTemp");
    if (fs::exists(packages_))
      fs::copy(packages_, staging_base_ / "LxUpdateTemp", fs::copy_options::recursive);
    fs::remove_all(home_product_);
  }

  // Supervised by the host (a cycle that installs B), or unsupervised with no host to ask for the
  // version (the start stops there).
  std::unique_ptr<Program> StartUpdater(bool supervised, int kill_at) {
    std::vector<std::string> args{"-product", product_, "-url", url_, "-save-count", "1"};
    if (supervised) {
      args.insert(args.end(), {"-startup", "x", "-ipc-contract", port_});
    } else {
      args.insert(args.end(), {"-ipc-contract", lxu::testing::FreePort()});
    }
    return std::make_unique<Program>(
        (root_ / "lxupdater").string(), args,
        std::vector<std::string>{"TMPDIR=" + staging_base_.string(),
                                 "LXU_TEST_KILL_AT=" + std::to_string(kill_at),
                                 std::string("LXU_TEST_JOURNAL_EACH_STEP=") +
                                     (each_step_ ? "1" : "0")});
  }

  Tree Live(const std::vector<std::string>& ignored) const {
    return ReadTree(root_ / "current", ignored);
  }
  fs::path Journal() const { return home_product_ / "replace.journal"; }

  // The journal flushes a line before each step instead of all steps up front.
  bool each_step_;
  TempDir tmp_;
  std::string product_;
  fs::path home_product_, root_, staging_base_, out_, packages_;
  std::string url_, port_;
  std::unique_ptr<Program> server_, host_;
};

// Both ways of journaling a run: every step announced up front in one flush (where the file
// system keeps renames in order), or a flushed line before each step.
class CrashCycle : public ::testing::TestWithParam<bool> {};

TEST_P(CrashCycle, KilledCycleLeavesOneWholeVersionAndTheNextCycleInstallsB) {
  const bool each_step = GetParam();
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<Worker>(i, each_step));
    ASSERT_TRUE(workers.back()->Prepare());
  }

  // Kill points are handed out in order; the first one a run goes through ends the search (a
  // worker busy with a later one finishes it). Every point below it must have been a kill.
  constexpr int kNone = 1 << 30;
  std::atomic<int> next{1};
  std::atomic<int> went_through{kNone};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<int> killed;
  const auto work = [&](Worker& worker) {
    for (;;) {
      const int k = next.fetch_add(1);
      // Bounded even if the run never goes through: far more than 5 steps per file.
      if (k >= went_through.load() || failed.load() || k > 10 * (kInstalled + kAdded)) return;
      switch (worker.Run(k)) {
        case Worker::Outcome::kKilled: {
          const std::lock_guard lock(mu);
          killed.push_back(k);
          break;
        }
        case Worker::Outcome::kWentThrough: {
          int seen = went_through.load();
          while (k < seen && !went_through.compare_exchange_weak(seen, k)) {
          }
          break;
        }
        case Worker::Outcome::kFailed:
          failed = true;
          return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back(work, std::ref(*worker));
  for (auto& thread : threads) thread.join();

  ASSERT_FALSE(failed.load());
  ASSERT_NE(went_through.load(), kNone) << "no run went through";
  std::erase_if(killed, [&](int k) { return k > went_through.load(); });
  std::sort(killed.begin(), killed.end());
  const int kill_points = static_cast<int>(killed.size());
  std::printf("kill points tried: %d\n", kill_points);
  EXPECT_EQ(kill_points, went_through.load() - 1) << "a step below the last one was not killed";
  if (each_step || !lxu::KeepsRenamesInOrder(workers[0]->Installed().string())) {
    // A backup, a move and their journal lines for each replaced file; a line and a move for each
    // added one.
    EXPECT_GE(kill_points, 3 * (kReplaced + kAdded));
  } else {
    // A backup and a move for each replaced file, a move for each added one; no journal line
    // between them.
    EXPECT_GE(kill_points, 2 * kReplaced + kAdded);
    EXPECT_LT(kill_points, 3 * (kReplaced + kAdded));
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, CrashCycle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "each_step" : "up_front";
                         });

}  // namespace
