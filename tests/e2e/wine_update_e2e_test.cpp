// Whole updates by the Windows build's lxupdater.exe under Wine, with the Linux lxu-publish,
// lxu-server and lxu-host on loopback: 1.0.0.0 installed as on Windows (<root>\lxupdater.exe,
// <root>\current\...), 1.0.0.1 published and served. Also the replacement killed at every step, and
// files that other programs hold open. Every test skips unless LXU_WINDOWS_X64_BUILD names the
// windows-x64 build folder. Wine gives every run the same staging folder: one test at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "host/program_for_test.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "utils/hash_wrapper.h"

namespace {

namespace fs = std::filesystem;
using lxu::testing::FilesEndingWith;
using lxu::testing::Literal;
using lxu::testing::Pattern;
using lxu::testing::PollUntil;
using lxu::testing::Program;
using lxu::testing::ReadFile;
using lxu::testing::ReadTree;
using lxu::testing::StopProgram;
using lxu::testing::StoppedServerLog;
using lxu::testing::TempDir;
using lxu::testing::Tree;
using lxu::testing::TreeDifference;
using lxu::testing::WindowsPath;
using lxu::testing::WineEnvironment;
using lxu::testing::WriteFile;
using lxu::testing::WriteTree;
using namespace std::chrono_literals;

constexpr char kOld[] = "1.0.0.0";
constexpr char kNew[] = "1.0.0.1";
constexpr char kCycleEnd[] = "update execute end...";
constexpr char kReadOnly[] = "config/settings.ini";
constexpr char kAccented[] = "données/résumé.txt";

// A binary, a read-only file, a name with non-ASCII letters, one with a space, one unchanged.
Tree VersionA() {
  return {{"bin/engine.dll", Pattern(200 * 1024, 'a')},
          {kReadOnly, "locked=yes\nversion=A\n"},
          {kAccented, "résumé de la version A\n"},
          {"docs/read me.txt", "read me: version A\n"},
          {"same.txt", "the same in both versions\n"}};
}

// The same files changed, the unchanged one, and one added in a new folder.
Tree VersionB() {
  return {{"bin/engine.dll", Pattern(300 * 1024, 'b')},
          {kReadOnly, "locked=yes\nversion=B, a little longer\n"},
          {kAccented, "résumé de la version B, un peu plus long\n"},
          {"docs/read me.txt", "read me: version B\n"},
          {"same.txt", "the same in both versions\n"},
          {"plugins/added.txt", "a file that only version B has\n"}};
}

// The files that B replaces (so they get a backup), and those it places in all.
const std::vector<std::string> kReplaced = {"bin/engine.dll", kReadOnly, kAccented,
                                            "docs/read me.txt"};
const std::vector<std::string> kPlaced = {"bin/engine.dll", kReadOnly, kAccented,
                                          "docs/read me.txt", "plugins/added.txt"};

// A product name of the running test that is also a folder name.
std::string ProductName(const std::string& prefix) {
  std::string name = prefix + "-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  }
  return name;
}

// Makes the file read-only as Windows sees it (Wine reads the missing write bits as the
// read-only attribute).
void MakeReadOnly(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// One installation of the product, the programs of its update and Wine's folders for it. Every
// program is stopped and Wine's folders are cleared on every way out.
class WineUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    std::optional<WineEnvironment> wine = WineEnvironment::Find(why_not);
    if (!wine) GTEST_SKIP() << why_not;
    wine_ = std::move(*wine);
    wine_->KeepServerRunning();
    product_ = ProductName("lxu-wine");
    app_data_ = wine_->AppData(product_);
    root_ = tmp_.path() / "install";
    out_ = tmp_.path() / "out";
    fs::remove_all(wine_->Staging());
    fs::remove_all(app_data_);
    fs::create_directories(out_);
    fs::create_directories(root_);
    fs::copy_file(wine_->Updater(), root_ / "lxupdater.exe");
    a_ = VersionA();
    b_ = VersionB();
  }

  void TearDown() override {
    StopProgram(updater_);
    StopProgram(host_);
    StopProgram(server_);
    for (auto& program : others_) StopProgram(program);
    if (wine_) {
      std::error_code ec;
      fs::remove_all(wine_->Staging(), ec);
      fs::remove_all(app_data_, ec);
    }
  }

  // Installs A, publishes A and B (with `publish_extra` options) and starts the server; false
  // (with the failure reported) when something could not be done.
  bool Prepare(const std::vector<std::string>& publish_extra = {}) {
    WriteTree(root_ / "current", a_);
    MakeReadOnly(root_ / "current" / kReadOnly);
    WriteTree(tmp_.path() / "release-a", a_);
    WriteTree(tmp_.path() / "release-b", b_);
    const std::string base = lxu::testing::StartPackageServer(server_, LXU_SERVER_EXE, out_);
    if (base.empty()) return false;
    url_ = base + "/update";
    return lxu::testing::PublishRelease(LXU_PUBLISH_EXE, product_, kOld, tmp_.path() / "release-a",
                                        out_, base, publish_extra) &&
           lxu::testing::PublishRelease(LXU_PUBLISH_EXE, product_, kNew, tmp_.path() / "release-b",
                                        out_, base, publish_extra);
  }

  // Starts lxu-host on `transport` (replacing one that ran before); returns its port.
  std::string StartHost(const std::string& version, const std::string& answer,
                        const std::string& transport = "tcp") {
    StopProgram(host_);
    return lxu::testing::StartReferenceHost(host_, LXU_HOST_EXE, version, answer, transport);
  }

  // Runs the installed lxupdater.exe supervised by the host on `port` (`protocol`: lxupdater's
  // number for the transport).
  void StartUpdater(const std::string& port, int protocol = 0,
                    std::vector<std::string> extra = {}) {
    StopProgram(updater_);
    std::vector<std::string> args{
        "-product",      product_, "-url",          url_,
        "-startup",      "x",      "-ipc-protocol", std::to_string(protocol),
        "-ipc-contract", port,     "-save-count",   "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    updater_ = wine_->Start(root_ / "lxupdater.exe", args);
    ASSERT_TRUE(updater_->started());
  }

  // A whole supervised cycle with the host answering `answer` for `installed`; true when it ended.
  bool RunCycle(const std::string& installed, const std::string& answer = "now") {
    const std::string port = StartHost(installed, answer);
    if (port.empty()) return false;
    StartUpdater(port);
    const bool ended = updater_->WaitFor(kCycleEnd, 60s);
    EXPECT_TRUE(ended) << updater_->output();
    return ended;
  }

  // Stops the host; the supervised lxupdater.exe must then end by itself with status 0.
  void StopHostAndExpectUpdaterEnds() {
    host_->Signal(SIGTERM);
    ASSERT_EQ(host_->Wait(5s), std::optional<int>(0)) << host_->output();
    EXPECT_EQ(updater_->Wait(10s), std::optional<int>(0))
        << "lxupdater.exe still ran after its host stopped";
  }

  // Starts a Windows program that holds `file` (or nothing) for `milliseconds`; `exe` defaults to
  // the helper itself. Null (with the failure reported) when it did not say it holds it.
  Program* Hold(const fs::path& file, int milliseconds, const fs::path& exe = {}) {
    if (!fs::exists(wine_->HoldFile())) {
      ADD_FAILURE() << "no " << wine_->HoldFile() << ": build the windows-x64 lxu-hold-file target";
      return nullptr;
    }
    std::vector<std::string> args{std::to_string(milliseconds)};
    if (!file.empty()) args.push_back(WindowsPath(file));
    others_.push_back(wine_->Start(exe.empty() ? wine_->HoldFile() : exe, args));
    Program& holder = *others_.back();
    if (!holder.WaitFor(file.empty() ? "running" : "holding ", 20s)) {
      ADD_FAILURE() << "lxu-hold-file did not start: " << holder.output();
      return nullptr;
    }
    return &holder;
  }

  Tree Live() const { return ReadTree(root_ / "current", {".bak", ".temp"}); }
  fs::path ReplaceJson() const { return app_data_ / "replace.json"; }

  // The checks after a successful run with the host answering now.
  void ExpectInstalledB() {
    EXPECT_EQ(TreeDifference(Live(), b_), "");
    EXPECT_TRUE(FilesEndingWith(root_ / "current", ".temp").empty());
    for (const auto& name : kReplaced) {
      EXPECT_TRUE(ReadFile((root_ / "current" / (name + ".bak")).string()) == a_.at(name))
          << "no backup of " << name;
    }
    EXPECT_FALSE(fs::exists(root_ / "current" / "same.txt.bak"));
    EXPECT_FALSE(fs::exists(root_ / "current" / "plugins/added.txt.bak"));
    // Staged files that a rolled-back run left beside the live ones are copied along.
    EXPECT_EQ(TreeDifference(ReadTree(root_ / kOld, {".temp"}), a_), "")
        << "the live folder was not kept as " << kOld;
    EXPECT_FALSE(fs::exists(wine_->Staging()));
    EXPECT_FALSE(fs::exists(ReplaceJson()));
  }

  // The host saw placing and placed for every file of the run, then one completed. The paths it
  // was told are Windows paths (either separator).
  void ExpectHostSawReplacement() {
    std::string seen = host_->output();
    std::replace(seen.begin(), seen.end(), '\\', '/');
    const std::string total = std::to_string(kPlaced.size());
    for (const auto& name : kPlaced) {
      std::string path = WindowsPath(root_ / "current" / name);
      std::replace(path.begin(), path.end(), '\\', '/');
      for (const char* step : {"placing", "placed"}) {
        EXPECT_TRUE(
            std::regex_search(seen, std::regex(std::string("progress: ") + step + " [0-9]+/" +
                                               total + " " + Literal(path) + "\n")))
            << step << " " << name << "\n"
            << seen;
      }
    }
    const std::string completed = "update completed (" + total + " files placed)";
    const size_t first = seen.find(completed);
    EXPECT_NE(first, std::string::npos) << seen;
    EXPECT_EQ(seen.find("update completed", first + 1), std::string::npos) << seen;
  }

  // Every record of the download stage that names a staged package (the package paths, not the
  // URLs) names it in the Windows form, "\" throughout below C:\users\<user>\Temp; each of
  // `kinds` (indexes into the table below) is seen at least once.
  void ExpectPackageRecordsInWindowsForm(const std::vector<size_t>& kinds) {
    static const std::vector<std::regex> kRecords = {
        std::regex(R"(^from \[.*\] downlaod to \[(.*)\]\.\.\.$)"),
        std::regex(R"(^verify file \[(.*)\] exist, result is \[true\]$)"),
        std::regex(R"(^local file \[(.*)\] size is \[)"),
        std::regex(R"(^verify file \[(.*)\] hash is \[)"),
        std::regex(R"(^download file \[(.*)\] already exists\.$)"),
        std::regex(R"(^file \[(.*)\] verify successful\.$)"),
        std::regex(R"(^the file \[(.*)\] does not need to be downloaded again\.$)"),
    };
    const std::string staging = wine_->StagingAsWindowsSees() + "\\" + kNew + "\\";
    std::vector<int> seen(kRecords.size(), 0);
    std::istringstream lines(updater_->output());
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || !record.contains("msg") || !record["msg"].is_string()) continue;
      const std::string msg = record["msg"].get<std::string>();
      for (size_t kind = 0; kind < kRecords.size(); ++kind) {
        std::smatch match;
        // The verification lines also name the unpacked and the placed files: not packages.
        if (!std::regex_search(msg, match, kRecords[kind]) || !match[1].str().ends_with(".zip"))
          continue;
        ++seen[kind];
        EXPECT_TRUE(match[1].str().starts_with(staging) &&
                    match[1].str().find('/') == std::string::npos)
            << "not the Windows form below " << staging << ": " << msg;
      }
    }
    for (size_t kind : kinds) EXPECT_GT(seen[kind], 0) << "no record like record " << kind;
  }

  std::optional<WineEnvironment> wine_;
  TempDir tmp_;
  std::string product_, url_;
  fs::path app_data_, root_, out_;
  Tree a_, b_;
  std::unique_ptr<Program> server_, host_, updater_;
  std::vector<std::unique_ptr<Program>> others_;
};

struct Transport {
  const char* name;  // lxu-host's --transport
  int protocol;      // lxupdater's -ipc-protocol
};
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class WineTransportTest : public WineUpdateTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // Decided before Wine is touched, so a skipped row starts nothing.
  void SetUp() override {
    if (GetParam().protocol == 1) {
      GTEST_SKIP() << "Wine has no AF_UNIX sockets: the Unix-domain transport cannot run under it";
    }
    WineUpdateTest::SetUp();
  }
};

TEST_P(WineTransportTest, WholeUpdate) {
  ASSERT_TRUE(Prepare());
  const std::string port = StartHost(kOld, "now", GetParam().name);
  ASSERT_FALSE(port.empty());
  StartUpdater(port, GetParam().protocol);
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 60s)) << updater_->output();
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  ExpectInstalledB();
  ExpectHostSawReplacement();
  ExpectPackageRecordsInWindowsForm({0, 1, 2, 3});
  StopHostAndExpectUpdaterEnds();
  if (HasFailure()) std::printf("%s", updater_->output().c_str());
}

INSTANTIATE_TEST_SUITE_P(Transports, WineTransportTest,
                         ::testing::Values(Transport{"tcp", 0}, Transport{"grpc", 2},
                                           Transport{"unix", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unkeyed lxupdater.exe with a publisher's key stamped in by lxu-publish, as a publisher does
// with the packaged program: it refuses a manifest changed after signing and installs the genuine
// one.
TEST_F(WineUpdateTest, StampedExeRefusesATamperedManifestAndInstallsTheGenuineOne) {
  Program keygen(LXU_PUBLISH_EXE, {"keygen", "--out", (tmp_.path() / "key").string()});
  ASSERT_EQ(keygen.Wait(30s), std::optional<int>(0)) << keygen.output();
  std::smatch match;
  const std::string keygen_output = keygen.output();
  ASSERT_TRUE(std::regex_search(keygen_output, match, std::regex("([0-9a-f]{16}):[A-Za-z0-9+/=]+")))
      << keygen_output;
  const std::string key = match[0].str(), key_id = match[1].str();
  const fs::path unstamped = tmp_.path() / "lxupdater-unstamped.exe";
  fs::rename(root_ / "lxupdater.exe", unstamped);
  Program stamp(LXU_PUBLISH_EXE,
                {"stamp", "--keys", key, unstamped.string(), "-o", (root_ / "lxupdater.exe").string()});
  ASSERT_EQ(stamp.Wait(30s), std::optional<int>(0)) << stamp.output();
  ASSERT_TRUE(Prepare({"--signing-key", (tmp_.path() / "key" / "release-signing.pem").string()}));

  // The manifest of B, and latest.json (its copy), changed after signing without touching a file
  // or digest.
  const std::vector<fs::path> manifests = {out_ / product_ / kNew / "manifest.json",
                                           out_ / product_ / "latest.json"};
  const std::string genuine = ReadFile(manifests[0].string());
  ASSERT_EQ(genuine.front(), '{');
  for (const fs::path& path : manifests) WriteFile(path.string(), "{ " + genuine.substr(1));
  ASSERT_TRUE(RunCycle(kOld));
  std::string output = updater_->output();
  EXPECT_NE(output.find("release keys stamped into this program: " + key_id), std::string::npos)
      << output;
  EXPECT_NE(output.find("release refused: "), std::string::npos) << output;
  EXPECT_EQ(TreeDifference(Live(), a_), "");

  for (const fs::path& path : manifests) WriteFile(path.string(), genuine);
  ASSERT_TRUE(RunCycle(kOld));
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  output = updater_->output();
  EXPECT_NE(output.find("release signature verified: key " + key_id), std::string::npos) << output;
  ExpectInstalledB();
  StopHostAndExpectUpdaterEnds();
}

TEST_F(WineUpdateTest, SkipStoresThePlanInAppDataAndHandleAppliesIt) {
  ASSERT_TRUE(Prepare());
  ASSERT_TRUE(RunCycle(kOld, "skip"));
  EXPECT_TRUE(fs::exists(ReplaceJson())) << "no plan in Wine's app-data " << app_data_;
  EXPECT_EQ(TreeDifference(Live(), a_), "") << "skip must leave the live files alone";
  for (const auto& name : kPlaced) {
    EXPECT_TRUE(ReadFile((root_ / "current" / (name + ".temp")).string()) == b_.at(name))
        << "not staged: " << name;
  }
  EXPECT_EQ(host_->output().find("progress:"), std::string::npos) << host_->output();
  StopHostAndExpectUpdaterEnds();

  // A later process applies the stored plan.
  const std::string port = StartHost(kOld, "now");
  ASSERT_FALSE(port.empty());
  StartUpdater(port, 0, {"-handle", "1"});
  ASSERT_TRUE(host_->WaitFor("update completed", 60s)) << host_->output() << updater_->output();
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(ReplaceJson()); }, 10s))
      << "replace.json was not removed";
  EXPECT_EQ(TreeDifference(Live(), b_), "");
  EXPECT_TRUE(FilesEndingWith(root_ / "current", ".temp").empty());
  EXPECT_EQ(host_->output().find("get version"), std::string::npos)
      << "-handle 1 runs no update cycle";
  ExpectHostSawReplacement();
  StopHostAndExpectUpdaterEnds();
}

// B's changed files are made from A's by deltas, which lxu-publish makes by default; only the
// added file comes as a package.
TEST_F(WineUpdateTest, WholeUpdateByDeltas) {
  ASSERT_TRUE(Prepare());
  ASSERT_TRUE(RunCycle(kOld, "now"));
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  ExpectInstalledB();
  ExpectHostSawReplacement();
  const std::string output = updater_->output();
  for (const auto& name : kReplaced) {
    const std::string leaf = fs::path(name).filename().string();
    EXPECT_NE(output.find(leaf + "] made by a "), std::string::npos) << "not made by a delta: " << name;
  }
  EXPECT_EQ(output.find("fetching its package instead"), std::string::npos) << output;
  // The server fetched packages only for the added file (its log is complete once it stopped).
  const std::string access = StoppedServerLog(*server_);
  EXPECT_NE(access.find("/deltas/"), std::string::npos) << access;
  size_t packages = 0;
  for (size_t at = access.find("/packages/"); at != std::string::npos;
       at = access.find("/packages/", at + 1))
    ++packages;
  EXPECT_EQ(packages, 1u) << access;
  StopHostAndExpectUpdaterEnds();
}

// A file held open for about a second while it is replaced: the run waits it out.
TEST_F(WineUpdateTest, FileHeldForAMomentIsWaitedFor) {
  ASSERT_TRUE(Prepare());
  // Held until the run has met it at least once, then let go.
  Program* holder = Hold(root_ / "current" / kAccented, 60000);
  ASSERT_NE(holder, nullptr);
  const std::string port = StartHost(kOld, "now");
  ASSERT_FALSE(port.empty());
  StartUpdater(port);
  ASSERT_TRUE(updater_->WaitFor("file in use, retrying", 60s)) << updater_->output();
  // Let go well within the retries (about 3.5 s in all), about a second after the first attempt.
  std::this_thread::sleep_for(800ms);
  holder->Signal(SIGKILL);
  ASSERT_TRUE(holder->Wait(10s).has_value());
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  EXPECT_NE(updater_->output().find("\"level\":\"WARN\",\"msg\":\"file in use, retrying"),
            std::string::npos)
      << updater_->output();
  ExpectInstalledB();
  ExpectHostSawReplacement();
  StopHostAndExpectUpdaterEnds();
}

// A file held for good: the run gives up after its retries and rolls back whole; once the file is
// let go, the next cycle installs B.
TEST_F(WineUpdateTest, FileHeldForGoodRollsBackAndTheNextCycleInstalls) {
  ASSERT_TRUE(Prepare());
  Program* holder = Hold(root_ / "current" / kAccented, 120000);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(RunCycle(kOld));
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  EXPECT_EQ(TreeDifference(Live(), a_), "") << "a mix of versions after the rollback";
  EXPECT_NE(updater_->output().find("file in use, retrying"), std::string::npos)
      << updater_->output();
  StopHostAndExpectUpdaterEnds();
  holder->Signal(SIGKILL);
  ASSERT_TRUE(holder->Wait(10s).has_value());

  ASSERT_TRUE(RunCycle(kOld));
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  ExpectInstalledB();
  // The packages the first cycle fetched are found again.
  ExpectPackageRecordsInWindowsForm({1, 2, 3, 4, 5, 6});
  StopHostAndExpectUpdaterEnds();
}

// The host's own executable, running from current\app.exe, is replaced: Windows (and Wine) let a
// running image be renamed but not deleted, so its backup stays until the program has ended.
TEST_F(WineUpdateTest, RunningExecutableIsReplacedAndItsBackupGoesOnceItEnded) {
  const std::string image = ReadFile(wine_->HoldFile().string());
  ASSERT_FALSE(image.empty());
  // Bytes after the image are not loaded: both versions run.
  a_["app.exe"] = image + "version A";
  b_["app.exe"] = image + "version B";
  ASSERT_TRUE(Prepare());
  Program* app = Hold({}, 120000, root_ / "current" / "app.exe");
  ASSERT_NE(app, nullptr);

  ASSERT_TRUE(RunCycle(kOld));
  ASSERT_TRUE(host_->WaitFor("update completed", 10s)) << host_->output();
  EXPECT_EQ(TreeDifference(Live(), b_), "");
  EXPECT_TRUE(ReadFile((root_ / "current" / "app.exe.bak").string()) == a_.at("app.exe"))
      << "the running image was not kept as app.exe.bak";
  StopHostAndExpectUpdaterEnds();

  // The next start clears the backups, but the running image's cannot go yet.
  ASSERT_TRUE(RunCycle(kNew));
  const std::string output = updater_->output();
  EXPECT_TRUE(std::regex_search(
      output, std::regex("\"level\":\"ERROR\",\"msg\":\"delete error: [^\n]*app\\.exe\\.bak")))
      << output;
  EXPECT_EQ(FilesEndingWith(root_ / "current", ".bak"), std::vector<std::string>{"app.exe.bak"});
  EXPECT_EQ(TreeDifference(Live(), b_), "");
  StopHostAndExpectUpdaterEnds();

  app->Signal(SIGKILL);
  ASSERT_TRUE(app->Wait(10s).has_value());
  ASSERT_TRUE(RunCycle(kNew));
  EXPECT_TRUE(FilesEndingWith(root_ / "current", ".bak").empty());
  EXPECT_EQ(TreeDifference(Live(), b_), "");
  StopHostAndExpectUpdaterEnds();
}

// The stamped lxupdater.exe offered a build of itself marked with a higher version in the signed
// "updater" member: it proves the new build with -self-test, renames itself to
// lxupdater.exe.old, moves the new one into its name and starts it with the same command line;
// the new one installs the application release and removes the old file once its cycle ended.
TEST_F(WineUpdateTest, NewerBuildOfTheUpdaterTakesOverAndInstallsTheRelease) {
  Program keygen(LXU_PUBLISH_EXE, {"keygen", "--out", (tmp_.path() / "key").string()});
  ASSERT_EQ(keygen.Wait(30s), std::optional<int>(0)) << keygen.output();
  std::smatch match;
  const std::string keygen_output = keygen.output();
  ASSERT_TRUE(std::regex_search(keygen_output, match, std::regex("([0-9a-f]{16}):[A-Za-z0-9+/=]+")))
      << keygen_output;
  const std::string key = match[0].str();
  const fs::path unstamped = tmp_.path() / "lxupdater-unstamped.exe";
  fs::rename(root_ / "lxupdater.exe", unstamped);
  Program stamp(LXU_PUBLISH_EXE, {"stamp", "--keys", key, unstamped.string(), "-o",
                                  (root_ / "lxupdater.exe").string()});
  ASSERT_EQ(stamp.Wait(30s), std::optional<int>(0)) << stamp.output();
  // The same build marked 1.0.1.0, as one made with that LXU_PROGRAM_VERSION.
  const std::string marker = "LXU-PROGRAM-VERSION:";
  const auto marked_version = [&marker](const std::string& bytes) {
    const size_t at = bytes.find(marker);
    if (at == std::string::npos) return std::string("(none)");
    return std::string(bytes.c_str() + at + marker.size());
  };
  std::string newer = ReadFile(unstamped.string());
  const size_t at = newer.find(marker);
  ASSERT_NE(at, std::string::npos);
  newer.replace(at + marker.size(), 32, std::string("1.0.1.0") + std::string(25, '\0'));
  const fs::path newer_path = tmp_.path() / "newer" / "lxupdater.exe";
  fs::create_directories(newer_path.parent_path());
  WriteFile(newer_path.string(), newer);
  ASSERT_TRUE(Prepare({"--signing-key", (tmp_.path() / "key" / "release-signing.pem").string(),
                       "--updater", "windows-x86_64=" + newer_path.string()}));

  const std::string port = StartHost(kOld, "now");
  ASSERT_FALSE(port.empty());
  StartUpdater(port);
  ASSERT_TRUE(updater_->WaitFor("lxupdater version 1.0.1.0", 90s)) << updater_->output();
  ASSERT_TRUE(host_->WaitFor("update completed", 60s)) << host_->output();
  ASSERT_TRUE(updater_->WaitFor("previous updater is removed", 30s)) << updater_->output();
  const std::string output = updater_->output();
  EXPECT_NE(output.find("passed its self-test"), std::string::npos) << output;
  EXPECT_EQ(marked_version(ReadFile((root_ / "lxupdater.exe").string())), "1.0.1.0");
  EXPECT_FALSE(fs::exists(root_ / "lxupdater.exe.old"));
  EXPECT_FALSE(fs::exists(root_ / "lxupdater.exe.new"));
  ExpectInstalledB();
  // The new process is supervised like the old one: it ends when the host stops.
  host_->Signal(SIGTERM);
  ASSERT_EQ(host_->Wait(5s), std::optional<int>(0)) << host_->output();
}

// The replacement of a stored plan (-handle 1) killed at every mutating step, then a normal start
// and one more run: the live folder is all of one version every time. Both ways of journaling a
// run: every step announced up front in one flush, or a flushed line before each step (true).
class WineCrashTest : public WineUpdateTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The installed lxupdater.exe is the build's one with the fault-injection hooks.
  void SetUp() override {
    WineUpdateTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(wine_->UpdaterWithTestHooks()))
        << wine_->UpdaterWithTestHooks() << ": the windows-x64 preset builds it";
    fs::copy_file(wine_->UpdaterWithTestHooks(), root_ / "lxupdater.exe",
                  fs::copy_options::overwrite_existing);
  }

  // Installed files replaced by moves (the first one read-only, the second with a non-ASCII
  // name), files replaced by copy from a shared folder, and files the plan adds.
  static constexpr int kMoved = 3;
  static constexpr int kCopied = 1;
  static constexpr int kAdded = 2;
  static constexpr int kFiles = kMoved + kCopied + kAdded;

  static std::string NameOf(int i) {
    if (i == 1) return "données/é1.dll";
    if (i >= kMoved + kCopied) return "plugins/new/f" + std::to_string(i) + ".dat";
    return (i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".dll";
  }
  fs::path LivePath(int i) const { return root_ / "current" / NameOf(i); }

  // A installed, B staged with the plan in Wine's app-data, nothing else.
  void Stage() {
    fs::remove_all(root_ / "current");
    fs::remove_all(root_ / "shared");
    fs::remove_all(app_data_);
    fs::create_directories(app_data_);
    a_.clear();
    b_.clear();
    std::string queue;
    const auto add = [&queue](const fs::path& origin, const fs::path& dest, int operate,
                              const std::string& content) {
      std::string entry = "{\"OriginPath\":\"" + WindowsPath(origin) + "\",\"DestinationPath\":\"" +
                          WindowsPath(dest) + "\",\"Operate\":" + std::to_string(operate) +
                          ",\"FileHash\":\"" + lxu::hash_wrapper::GetStringMd5(content) +
                          "\",\"TryCount\":0}";
      // JSON escapes the backslashes of the Windows paths.
      queue += (queue.empty() ? "" : ",") + std::regex_replace(entry, std::regex(R"(\\)"), R"(\\)");
    };
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = "version B of file " + std::to_string(i);
      b_[NameOf(i)] = content;
      if (i < kMoved + kCopied) {
        a_[NameOf(i)] = "version A of file " + std::to_string(i) + std::string(i, 'a');
        WriteFile(LivePath(i).string(), a_[NameOf(i)]);
      }
      if (i >= kMoved && i < kMoved + kCopied) {
        const fs::path origin = root_ / "shared" / ("c" + std::to_string(i));
        WriteFile(origin.string(), content);
        add(origin, LivePath(i), 1, content);
      } else {
        WriteFile(LivePath(i).string() + ".temp", content);
        add(LivePath(i).string() + ".temp", LivePath(i), 0, content);
      }
    }
    MakeReadOnly(LivePath(0));
    WriteFile(ReplaceJson().string(),
              "{\"UpdateVersion\":\"1.0.0.2\",\"FileCommandQueue\":[" + queue + "]}");
  }

  std::unique_ptr<Program> Start(const std::string& handle, int kill_at) {
    return wine_->Start(
        root_ / "lxupdater.exe",
        {"-product", product_, "-handle", handle, "-ipc-contract", lxu::testing::FreePort()},
        {"LXU_TEST_KILL_AT=" + std::to_string(kill_at),
         std::string("LXU_TEST_JOURNAL_EACH_STEP=") + (GetParam() ? "1" : "0")});
  }

  // The stored-plan run is over when the plan and its journal are gone (the process idles
  // afterwards); false when the process ended first or the time ran out.
  bool WaitForPlanApplied(Program& program) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fs::exists(ReplaceJson()) && !fs::exists(app_data_ / "replace.journal")) return true;
      if (program.Wait(20ms)) return false;
    }
    return false;
  }

  Tree LiveFiles() const { return ReadTree(root_ / "current", {".bak", ".temp"}); }

  // For a failure's message: how a run that should have applied the plan ended, and what it said.
  static std::string HowItEnded(Program& program) {
    const std::optional<int> status = program.Wait(std::chrono::milliseconds(0));
    return (status ? "ended with status " + std::to_string(*status) : std::string("still running")) +
           ", output:\n" + program.output();
  }
};

TEST_P(WineCrashTest, KilledStoredPlanRunIsUndoneAtRestartAndAppliedByTheNextRun) {
  const bool each_step = GetParam();
  int kill_points = 0;
  bool went_through = false;
  // The steps the journal named when a kill first left it naming any.
  std::optional<size_t> first_announced;
  // Far more than the steps of the run: it must go through before.
  for (int k = 1; k <= 10 * kFiles && !went_through; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    Stage();
    {
      std::unique_ptr<Program> run = Start("1", k);
      ASSERT_TRUE(run->started());
      if (WaitForPlanApplied(*run)) {
        // k lies past the last step.
        EXPECT_EQ(TreeDifference(LiveFiles(), b_), "");
        went_through = true;
        break;
      }
      ASSERT_EQ(run->Wait(10s), std::optional<int>(137)) << HowItEnded(*run);
    }
    ++kill_points;
    if (const fs::path journal = app_data_ / "replace.journal";
        !first_announced && fs::exists(journal)) {
      const std::string lines = ReadFile(journal.string());
      const auto count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
      if (count > 1) first_announced = count - 1;  // after the version line
    }

    // A normal start undoes the cut-short run (or finds it committed) before anything else.
    {
      std::unique_ptr<Program> normal = Start("0", 0);
      ASSERT_TRUE(normal->WaitFor("get version error", 30s)) << normal->output();
      const Tree live = LiveFiles();
      EXPECT_TRUE(live == a_ || live == b_) << "a mix of versions after the restart";
      EXPECT_FALSE(fs::exists(app_data_ / "replace.journal"));
    }
    // One more stored-plan run installs B whole.
    if (fs::exists(ReplaceJson())) {
      std::unique_ptr<Program> again = Start("1", 0);
      ASSERT_TRUE(WaitForPlanApplied(*again)) << HowItEnded(*again);
    }
    EXPECT_EQ(TreeDifference(LiveFiles(), b_), "");
    if (HasFailure()) break;
  }
  std::printf("kill points tried: %d\n", kill_points);
  EXPECT_TRUE(went_through) << "no run went through";
  if (each_step) {
    // A journal line, a backup and a move for each replaced file at least.
    EXPECT_GE(kill_points, 3 * (kMoved + kCopied) + 2 * kAdded);
    EXPECT_EQ(first_announced, std::optional<size_t>(1));
  } else {
    // A backup and a move for each replaced file, a move for each added one; every one of them
    // announced before the first.
    EXPECT_GE(kill_points, 2 * (kMoved + kCopied) + kAdded);
    EXPECT_EQ(first_announced, std::optional<size_t>(2 * (kMoved + kCopied) + kAdded));
  }
}

INSTANTIATE_TEST_SUITE_P(Journals, WineCrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "each_step" : "up_front";
                         });

}  // namespace
