// Whole updates with the real programs: version 1.0.0.0 installed in a temporary install root,
// 1.0.0.1 published by lxu-publish and served by lxu-server (or nginx) on loopback, the reference
// host lxu-host supervising the real lxupdater. Every program is stopped on every way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "e2e/e2e_support.h"
#include "model/update_info.h"
#include "host/program_for_test.h"
#include "server/nginx_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lxu::Deserialize;
using lxu::Result;
using lxu::UpdateDelta;
using lxu::UpdateFile;
using lxu::UpdateInfo;
using lxu::testing::Awaited;
using lxu::testing::FilesEndingWith;
using lxu::testing::Literal;
using lxu::testing::Pattern;
using lxu::testing::PollUntil;
using lxu::testing::Program;
using lxu::testing::PublishRelease;
using lxu::testing::ReadFile;
using lxu::testing::ReadTree;
using lxu::testing::StartPackageServer;
using lxu::testing::StartReferenceHost;
using lxu::testing::StopProgram;
using lxu::testing::StoppedServerLog;
using lxu::testing::TempDir;
using lxu::testing::Tree;
using lxu::testing::WaitForFileToHold;
using lxu::testing::WriteFile;
using lxu::testing::WriteTree;
using namespace std::chrono_literals;

constexpr char kOld[] = "1.0.0.0";
constexpr char kNew[] = "1.0.0.1";
constexpr char kCycleEnd[] = "update execute end...";

// Version A: one file to change, one unchanged, a binary that changes, a top-level file.
Tree VersionA() {
  return {{"app/data/changed.txt", "settings of version A\n"},
          {"app/data/same.txt", "the same in both versions\n"},
          {"app/bin/tool", Pattern(200 * 1024, 'a')},
          {"readme.txt", "demo application 1.0.0.0\n"}};
}

// Version B: the changed files, the unchanged one, and one added in a new folder.
Tree VersionB() {
  return {{"app/data/changed.txt", "settings of version B, somewhat longer than before\n"},
          {"app/data/same.txt", "the same in both versions\n"},
          {"app/bin/tool", Pattern(300 * 1024, 'b')},
          {"app/plugins/added.txt", "a file that only version B has\n"},
          {"readme.txt", "demo application 1.0.0.1\n"}};
}

// The files that B replaces or adds.
const std::vector<std::string> kPlaced = {"app/bin/tool", "app/data/changed.txt",
                                          "app/plugins/added.txt", "readme.txt"};
// The files that existed in A and are replaced (so they get a backup).
const std::vector<std::string> kReplaced = {"app/bin/tool", "app/data/changed.txt", "readme.txt"};

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product_ = "lxu-e2e-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home_product_ = fs::path(lxu::testing::HomeFolder()) / ".config" / product_;
    root_ = tmp_.path() / "install";
    staging_base_ = tmp_.path() / "tmp";
    out_ = tmp_.path() / "out";
    fs::create_directories(staging_base_);
    fs::create_directories(out_);
    WriteTree(root_ / "current", VersionA());
    fs::copy_file(LXUPDATER_EXE, root_ / "lxupdater");
    WriteTree(tmp_.path() / "release-a", VersionA());
    WriteTree(tmp_.path() / "release-b", VersionB());
  }

  void TearDown() override {
    StopProgram(updater_);
    StopProgram(host_);
    StopProgram(server_);
    std::error_code ec;
    fs::remove_all(home_product_, ec);
  }

  // Starts lxu-server on a free loopback port over the output folder; returns its base URL.
  std::string StartServer() { return StartPackageServer(server_, LXU_SERVER_EXE, out_); }

  // Publishes A and then B of the product for `base_url`, with `extra` options.
  void Publish(const std::string& base_url, const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(PublishRelease(LXU_PUBLISH_EXE, product_, kOld, tmp_.path() / "release-a", out_,
                               base_url, extra));
    ASSERT_TRUE(PublishRelease(LXU_PUBLISH_EXE, product_, kNew, tmp_.path() / "release-b", out_,
                               base_url, extra));
  }

  // The paths (below the server's base) of B's packages and deltas, by file.
  struct Offered {
    std::map<std::string, std::string> package;
    std::map<std::string, std::vector<std::string>> deltas;
  };
  Offered OfferedPaths(const std::string& base_url) const {
    Offered offered;
    Result<UpdateInfo> info =
        Deserialize<UpdateInfo>(ReadFile((out_ / product_ / kNew / "manifest.json").string()));
    EXPECT_TRUE(info.ok()) << info.err.ToString();
    for (const UpdateFile& file : info.value.Files) {
      std::string name = file.Path.substr(std::string(kNew).size());
      name = (name.empty() ? "" : name.substr(1) + "/") + file.Name;
      offered.package[name] = file.ZipUrl.substr(base_url.size());
      for (const UpdateDelta& delta : file.Deltas)
        offered.deltas[name].push_back(delta.Url.substr(base_url.size()));
    }
    return offered;
  }

  // B's changed files come as deltas, except one changed locally, which takes its package; the
  // server's access log (`access`, read when asked, complete: the counts include absences) shows
  // which.
  void ExpectChangedFilesByDelta(const std::string& base,
                                 const std::function<std::string()>& access) {
    ASSERT_NO_FATAL_FAILURE(Publish(base));
    WriteFile((root_ / "current/readme.txt").string(), "demo application, edited here\n");
    const std::string port = StartHost(kOld, "now");
    ASSERT_FALSE(port.empty());
    StartUpdater(base + "/update", port);
    ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
    ASSERT_TRUE(host_->WaitFor("update completed", 5s)) << host_->output();
    EXPECT_EQ(Live(), VersionB());
    EXPECT_FALSE(fs::exists(Staging()));
    StopHostAndExpectUpdaterEnds();

    const Offered offered = OfferedPaths(base);
    const std::string log = access();
    const auto requests = [&log](const std::string& path) {
      int n = 0;
      for (size_t at = log.find(path + " "); at != std::string::npos;
           at = log.find(path + " ", at + 1))
        ++n;
      return n;
    };
    for (const std::string name : {"app/bin/tool", "app/data/changed.txt"}) {
      ASSERT_EQ(offered.deltas.count(name), 1u) << name << " was published without a delta";
      EXPECT_EQ(requests(offered.deltas.at(name).front()), 1) << name << "\n" << log;
      EXPECT_EQ(requests(offered.package.at(name)), 0) << name << "\n" << log;
      EXPECT_NE(updater_->output().find("made by a "), std::string::npos);
    }
    // The edited file matches no delta's base: its package, and no delta request at all.
    ASSERT_EQ(offered.deltas.count("readme.txt"), 1u);
    for (const auto& path : offered.deltas.at("readme.txt")) EXPECT_EQ(requests(path), 0) << log;
    EXPECT_EQ(requests(offered.package.at("readme.txt")), 1) << log;
    EXPECT_EQ(requests(offered.package.at("app/plugins/added.txt")), 1) << log;
  }

  // Starts lxu-host on a free TCP port; returns the port.
  std::string StartHost(const std::string& version, const std::string& answer) {
    return StartReferenceHost(host_, LXU_HOST_EXE, version, answer);
  }

  // Runs the installed lxupdater supervised by the host on `port`, its staging folder in the
  // test's temporary folder.
  void StartUpdater(const std::string& url, const std::string& port,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-product", product_,        "-url", url,           "-startup",
                                  "x",        "-ipc-contract", port,   "-save-count", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    updater_ =
        std::make_unique<Program>((root_ / "lxupdater").string(), args,
                                  std::vector<std::string>{"TMPDIR=" + staging_base_.string()});
    ASSERT_TRUE(updater_->started());
  }

  // Stops the host; the supervised lxupdater must then end by itself with status 0.
  void StopHostAndExpectUpdaterEnds() {
    host_->Signal(SIGTERM);
    ASSERT_EQ(host_->Wait(5s), std::optional<int>(0)) << host_->output();
    EXPECT_EQ(updater_->Wait(8s), std::optional<int>(0))
        << "lxupdater still ran after its host stopped";
  }

  Tree Live() const { return ReadTree(root_ / "current", {".bak", ".temp"}); }
  fs::path ReplaceJson() const { return home_product_ / "replace.json"; }
  fs::path Staging() const { return staging_base_ / "LxUpdateTemp"; }

  // The checks after a successful run with the host answering Now.
  void ExpectInstalledB() {
    EXPECT_EQ(Live(), VersionB());
    EXPECT_TRUE(FilesEndingWith(root_ / "current", ".temp").empty());
    const Tree a = VersionA();
    for (const auto& name : kReplaced) {
      EXPECT_EQ(ReadFile((root_ / "current" / (name + ".bak")).string()), a.at(name)) << name;
    }
    EXPECT_FALSE(fs::exists(root_ / "current" / "app/data/same.txt.bak"));
    EXPECT_FALSE(fs::exists(root_ / "current" / "app/plugins/added.txt.bak"));
    EXPECT_EQ(ReadTree(root_ / kOld), VersionA()) << "the live folder was not kept as " << kOld;
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(ReplaceJson()));
  }

  // The host saw placing and placed for every file of the run, then one completed.
  void ExpectHostSawReplacement() {
    const std::string& seen = host_->output();
    const std::string total = std::to_string(kPlaced.size());
    for (const auto& name : kPlaced) {
      const std::string path = Literal((root_ / "current" / name).string());
      EXPECT_TRUE(std::regex_search(
          seen, std::regex("progress: placing [0-9]+/" + total + " " + path + "\n")))
          << name << "\n"
          << seen;
      EXPECT_TRUE(std::regex_search(
          seen, std::regex("progress: placed [0-9]+/" + total + " " + path + "\n")))
          << name << "\n"
          << seen;
    }
    EXPECT_NE(seen.find("progress: placed " + total + "/" + total + " "), std::string::npos)
        << seen;
    const std::string completed = "update completed (" + total + " files placed)";
    const size_t first = seen.find(completed);
    EXPECT_NE(first, std::string::npos) << seen;
    EXPECT_EQ(seen.find("update completed", first + 1), std::string::npos) << seen;
  }

  TempDir tmp_;
  std::string product_;
  fs::path home_product_, root_, staging_base_, out_;
  std::unique_ptr<Program> server_, host_, updater_;
};

TEST_F(UpdateE2eTest, HostAnswersNowThenTheNextStartDeletesTheBackups) {
  const std::string base = StartServer();
  ASSERT_FALSE(base.empty());
  ASSERT_NO_FATAL_FAILURE(Publish(base));
  const std::string port = StartHost(kOld, "now");
  ASSERT_FALSE(port.empty());

  StartUpdater(base + "/update", port);
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
  ASSERT_TRUE(host_->WaitFor("update completed", 5s)) << host_->output();
  ExpectInstalledB();
  ExpectHostSawReplacement();
  StopHostAndExpectUpdaterEnds();

  // The next start, with 1.0.0.1 installed, clears the backups and finds nothing to do.
  const std::string next_port = StartHost(kNew, "now");
  StartUpdater(base + "/update", next_port);
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
  EXPECT_TRUE(FilesEndingWith(root_ / "current", ".bak").empty());
  EXPECT_EQ(ReadTree(root_ / "current"), VersionB());
  EXPECT_EQ(host_->output().find("can update"), std::string::npos) << host_->output();
  StopHostAndExpectUpdaterEnds();
}

TEST_F(UpdateE2eTest, SkipStoresThePlanAndHandleAppliesIt) {
  const std::string base = StartServer();
  ASSERT_FALSE(base.empty());
  ASSERT_NO_FATAL_FAILURE(Publish(base));
  const std::string port = StartHost(kOld, "skip");
  ASSERT_FALSE(port.empty());

  StartUpdater(base + "/update", port);
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
  EXPECT_TRUE(fs::exists(ReplaceJson()));
  EXPECT_EQ(Live(), VersionA()) << "Skip must leave the live files alone";
  const Tree b = VersionB();
  for (const auto& name : kPlaced) {
    EXPECT_EQ(ReadFile((root_ / "current" / (name + ".temp")).string()), b.at(name)) << name;
  }
  EXPECT_EQ(host_->output().find("progress:"), std::string::npos) << host_->output();
  StopHostAndExpectUpdaterEnds();

  // A later process applies the stored plan.
  const std::string apply_port = StartHost(kOld, "now");
  StartUpdater(base + "/update", apply_port, {"-handle", "1"});
  ASSERT_TRUE(host_->WaitFor("update completed", 30s)) << host_->output() << updater_->output();
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(ReplaceJson()); }, 5s))
      << "replace.json was not removed";
  EXPECT_EQ(Live(), VersionB());
  EXPECT_TRUE(FilesEndingWith(root_ / "current", ".temp").empty());
  EXPECT_EQ(host_->output().find("get version"), std::string::npos)
      << "-handle 1 runs no update cycle";
  ExpectHostSawReplacement();
  StopHostAndExpectUpdaterEnds();
}

TEST_F(UpdateE2eTest, UpdateServedByNginx) {
  auto nginx = lxu::server::testing::NginxServer::Start(out_.string());
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();
  const std::string base = nginx.value->base_url();
  ASSERT_NO_FATAL_FAILURE(Publish(base));
  const std::string port = StartHost(kOld, "now");
  ASSERT_FALSE(port.empty());

  StartUpdater(base + "/update", port);
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
  ASSERT_TRUE(host_->WaitFor("update completed", 5s)) << host_->output();
  ExpectInstalledB();
  ExpectHostSawReplacement();
  StopHostAndExpectUpdaterEnds();
  // nginx logs a request after its answer has left: the lines may still be on their way.
  for (const std::string& request : {"GET /update?appName=" + product_, "/" + product_ + "/packages/"}) {
    const Awaited access =
        WaitForFileToHold(nginx.value->prefix() + "/access.log", request, 10s);
    EXPECT_TRUE(access.held) << request << "\n" << access.text;
  }
}

TEST_F(UpdateE2eTest, ChangedFilesComeAsDeltasFromLxuServer) {
  const std::string base = StartServer();
  ASSERT_FALSE(base.empty());
  // Its access log is its output, complete once it has stopped.
  ExpectChangedFilesByDelta(base, [this] { return StoppedServerLog(*server_); });
}

TEST_F(UpdateE2eTest, ChangedFilesComeAsDeltasFromNginx) {
  auto nginx = lxu::server::testing::NginxServer::Start(out_.string());
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();
  lxu::server::testing::NginxServer& server = *nginx.value;
  ExpectChangedFilesByDelta(server.base_url(), [&server] {
    EXPECT_TRUE(server.Stop()) << "nginx did not stop by itself";
    return ReadFile(server.prefix() + "/access.log");
  });
}

TEST_F(UpdateE2eTest, HostStoppedDuringTheReplacementLeavesAWholeInstallation) {
  // A large binary in B, so that placing and verifying it takes a while.
  Tree b = VersionB();
  b["app/bin/tool"] = Pattern(24 * 1024 * 1024 + 17, 'c');
  WriteTree(tmp_.path() / "release-b", b);
  const std::string base = StartServer();
  ASSERT_FALSE(base.empty());
  // Packages only: the large file is to be placed, not made by a delta.
  ASSERT_NO_FATAL_FAILURE(Publish(base, {"--deltas", "0"}));
  const std::string port = StartHost(kOld, "now");
  ASSERT_FALSE(port.empty());

  StartUpdater(base + "/update", port);
  ASSERT_TRUE(host_->WaitFor("progress: placing", 60s)) << host_->output() << updater_->output();
  host_->Signal(SIGTERM);
  ASSERT_EQ(host_->Wait(10s), std::optional<int>(0)) << host_->output();
  // The run is finished or rolled back before the process ends, never cut off in between.
  ASSERT_EQ(updater_->Wait(30s), std::optional<int>(0)) << updater_->output();
  const Tree live = Live();
  EXPECT_TRUE(live == b || live == VersionA()) << "the installation is neither 1.0.0.0 nor 1.0.0.1";
  EXPECT_NE(updater_->output().find(kCycleEnd), std::string::npos) << updater_->output();
}

}  // namespace
