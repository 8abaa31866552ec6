// The real lxupdater killed at every mutating file-system step of a replacement run that applies a
// stored plan (-handle 1), then started again: the live folder must end as all of the old version
// or all of the new one, byte for byte, never a mix, and a second run must still install the plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"
#include "update/update_journal.h"
#include "utils/directory_wrapper.h"
#include "utils/hash_wrapper.h"
#include "../../tools/host/program_for_test.h"

namespace fs = std::filesystem;

namespace {

using lxu::testing::Program;
using lxu::testing::ReadFile;
using lxu::testing::WriteFile;

constexpr int kReplaced = 14;  // installed files that get new content (moves)
constexpr int kCopied = 2;     // installed files that get new content by copy
constexpr int kAdded = 4;      // files the new version adds

using Tree = std::map<std::string, std::string>;

std::string Md5Of(const std::string& content) { return lxu::hash_wrapper::GetStringMd5(content); }

Tree ReadTree(const std::string& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    tree[fs::relative(entry.path(), root).string()] = ReadFile(entry.path().string());
  }
  return tree;
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "install";
    // The product folder lives below the real user's app-data folder: a name of this test's own.
    product_ = "lxu-crash-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    product_dir_ = lxu::directory_wrapper::GetAppDataPath().value + "/" + product_;
    fs::create_directories(root_ + "/current/sub");
    fs::create_directories(root_ + "/shared");
    fs::create_directories(product_dir_);
    fs::copy_file(LXUPDATER_EXE, root_ + "/lxupdater");
    fs::permissions(root_ + "/lxupdater", fs::perms::owner_all);
  }

  std::string Live(int i) const {
    return root_ + "/current/" + (i % 2 ? "sub/" : "") + "f" + std::to_string(i) + ".dll";
  }

  // Version A installed, version B staged with the plan stored in replace.json.
  void StageVersions() {
    std::string queue;
    auto add = [&queue](const std::string& origin, const std::string& dest, int operate,
                        const std::string& hash) {
      if (!queue.empty()) queue += ",";
      queue += "{\"OriginPath\":\"" + origin + "\",\"DestinationPath\":\"" + dest +
               "\",\"Operate\":" + std::to_string(operate) + ",\"FileHash\":\"" + hash +
               "\",\"TryCount\":0}";
    };
    for (int i = 0; i < kReplaced + kCopied + kAdded; ++i) {
      const std::string new_content = "version B of file " + std::to_string(i) + std::string(i % 5, 'b');
      if (i < kReplaced + kCopied) {
        WriteFile(Live(i), "version A of file " + std::to_string(i) + std::string(i % 3, 'a'));
        a_[fs::relative(Live(i), root_ + "/current").string()] = ReadFile(Live(i));
      }
      b_[fs::relative(Live(i), root_ + "/current").string()] = new_content;
      if (i >= kReplaced && i < kReplaced + kCopied) {
        const std::string origin = root_ + "/shared/c" + std::to_string(i);
        WriteFile(origin, new_content);
        add(origin, Live(i), 1, Md5Of(new_content));
      } else {
        WriteFile(Live(i) + ".temp", new_content);
        add(Live(i) + ".temp", Live(i), 0, Md5Of(new_content));
      }
    }
    WriteFile(product_dir_ + "/replace.json",
              "{\"UpdateVersion\":\"1.0.0.2\",\"FileCommandQueue\":[" + queue + "]}");
  }

  void TearDown() override { fs::remove_all(product_dir_); }

  Program Start(const std::string& handle, const std::string& kill_at) {
    return Program(root_ + "/lxupdater", {"-product", product_, "-handle", handle},
                   {"LXU_TEST_KILL_AT=" + kill_at,
                    std::string("LXU_TEST_JOURNAL_EACH_STEP=") + (each_step_ ? "1" : "0")});
  }

  // The stored-plan run is over when replace.json is gone (the process idles afterwards).
  bool WaitForPlanApplied(Program& program) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fs::exists(product_dir_ + "/replace.json") &&
          !fs::exists(product_dir_ + "/replace.journal"))
        return true;
      if (program.Wait(std::chrono::milliseconds(20))) return false;
    }
    return false;
  }

  Tree LiveTree() const { return ReadTree(root_ + "/current"); }
  // Installed files and backups, without the staged ".temp" files.
  Tree InstalledTree() const {
    Tree tree = LiveTree();
    std::erase_if(tree, [](const auto& item) { return item.first.ends_with(".temp"); });
    return tree;
  }
  // Live files without the backups the runs leave.
  Tree LiveFiles() const {
    Tree tree = LiveTree();
    std::erase_if(tree, [](const auto& item) { return item.first.ends_with(".bak"); });
    return tree;
  }

  lxu::testing::TempDir dir_;
  std::string root_, product_, product_dir_;
  Tree a_, b_;
  // The journal flushes a line before each step instead of all steps up front.
  bool each_step_ = false;
};

// Both ways of journaling a run: every step announced up front in one flush (where the file
// system keeps renames in order), or a flushed line before each step.
class CrashEveryStep : public Crash, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Crash::SetUp();
    each_step_ = GetParam();
  }
};

TEST_P(CrashEveryStep, KilledStoredPlanRunIsUndoneAtRestartAndAppliedByTheNextRun) {
  int kill_points = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    fs::remove_all(root_ + "/current");
    fs::remove_all(root_ + "/shared");
    fs::create_directories(root_ + "/current/sub");
    fs::create_directories(root_ + "/shared");
    fs::remove(product_dir_ + "/replace.journal");
    a_.clear();
    b_.clear();
    StageVersions();

    {
      Program run = Start("1", std::to_string(k));
      ASSERT_TRUE(run.started());
      if (WaitForPlanApplied(run)) {
        // k is past the last step: the run went through.
        EXPECT_EQ(LiveFiles(), b_);
        break;
      }
      const std::optional<int> status = run.Wait(std::chrono::seconds(5));
      ASSERT_TRUE(status.has_value());
      ASSERT_EQ(*status, 128 + SIGKILL);
    }
    ++kill_points;

    // A normal start undoes the cut-short run before its ".bak" clean-up.
    {
      Program normal = Start("0", "0");
      ASSERT_TRUE(normal.started());
      ASSERT_TRUE(normal.WaitFor("get version error", std::chrono::seconds(10)));
      const Tree live = InstalledTree();
      const bool committed = live == b_;
      if (!committed) {
        EXPECT_EQ(live, a_) << "a mix of versions after the restart";
      }
      EXPECT_FALSE(fs::exists(product_dir_ + "/replace.journal"));
      // Every staged origin is back unless the run had committed.
      if (!committed) {
        for (int i = 0; i < kReplaced + kCopied + kAdded; ++i) {
          if (i >= kReplaced && i < kReplaced + kCopied) continue;
          EXPECT_TRUE(fs::exists(Live(i) + ".temp")) << Live(i);
        }
      }
    }

    // One more stored-plan run installs the new version completely.
    if (fs::exists(product_dir_ + "/replace.json")) {
      Program again = Start("1", "0");
      ASSERT_TRUE(again.started());
      ASSERT_TRUE(WaitForPlanApplied(again));
    }
    EXPECT_EQ(LiveFiles(), b_);
    if (HasFailure()) break;
  }
  std::printf("kill points tried: %d\n", kill_points);
  if (each_step_ || !lxu::KeepsRenamesInOrder(root_ + "/current")) {
    EXPECT_GE(kill_points, 3 * (kReplaced + kCopied + kAdded));
  } else {
    // A backup and a move for each replaced file, a move for each added one; no journal line
    // between them.
    EXPECT_GE(kill_points, 2 * (kReplaced + kCopied) + kAdded);
    EXPECT_LT(kill_points, 3 * (kReplaced + kCopied + kAdded));
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, CrashEveryStep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "each_step" : "up_front";
                         });

TEST_F(Crash, DamagedJournalKeepsEveryBackup) {
  StageVersions();
  WriteFile(Live(0) + ".bak", "older backup");
  WriteFile(Live(1) + ".bak", "another backup");
  WriteFile(product_dir_ + "/replace.journal", "{\"UpdateVersion\":\"1.0.0.2\"}\nnot json at all\n{}\n");
  const Tree before = LiveTree();

  Program normal = Start("0", "0");
  ASSERT_TRUE(normal.started());
  ASSERT_TRUE(normal.WaitFor("get version error", std::chrono::seconds(10)));
  EXPECT_NE(normal.output().find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(normal.output().find("replace journal unreadable, backups kept"), std::string::npos);
  EXPECT_EQ(normal.output().find("rollback begin"), std::string::npos);
  EXPECT_EQ(LiveTree(), before);
  EXPECT_TRUE(fs::exists(product_dir_ + "/replace.journal"));
}

}  // namespace
