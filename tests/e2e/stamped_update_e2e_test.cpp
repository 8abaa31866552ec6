// Release keys stamped into a copy of the built lxupdater with "lxu-publish stamp": the stamped
// program, supervised by lxu-host and served by lxu-server on loopback, trusts only the stamped
// keys (and signs its query with a stamped request key), while the unstamped program it was made
// from checks MD5 only. Every program is stopped on every way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "host/program_for_test.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lxu::testing::Program;
using lxu::testing::ReadFile;
using lxu::testing::ReadTree;
using lxu::testing::StartPackageServer;
using lxu::testing::StartReferenceHost;
using lxu::testing::StopProgram;
using lxu::testing::StoppedServerLog;
using lxu::testing::TempDir;
using lxu::testing::Tree;
using lxu::testing::WriteFile;
using lxu::testing::WriteTree;
using namespace std::chrono_literals;

// The version lxu-host reports as installed in every run here, and also the first one published.
// kNew also names the release folder in which Manifests() looks.
constexpr char kOld[] = "1.0.0.0";
constexpr char kNew[] = "1.0.0.1";
constexpr char kCycleEnd[] = "update execute end...";
// Ends in a space because the key id follows directly in the log. The tests search for it with the
// id appended to prove which key is in use, and alone to prove that no stamp was accepted.
constexpr char kStampedLine[] = "release keys stamped into this program: ";

// A and B hold the same two paths with different contents in both, so a tree that mixes the
// versions equals neither.
Tree VersionA() { return {{"app/data.txt", "version A\n"}, {"readme.txt", "demo 1.0.0.0\n"}}; }
Tree VersionB() {
  return {{"app/data.txt", "version B, longer\n"}, {"readme.txt", "demo 1.0.0.1\n"}};
}

struct PublishRun {
  // No test accepts -1: they expect 0 for success or 1 for a refusal.
  int status = -1;
  std::string out, err;
};

// Runs lxu-publish with `args` to its end (at most a minute).
PublishRun RunPublish(const std::vector<std::string>& args) {
  lxu::testing::ChildProcess publish(LXU_PUBLISH_EXE, args,
                                     {.in = lxu::testing::ChildStream::kNull});
  PublishRun run;
  // The output is read before Wait, because a child blocked on a full pipe would not exit.
  publish.ReadToEnd(lxu::testing::ChildOutput::kStdout, 60s);
  publish.ReadToEnd(lxu::testing::ChildOutput::kStderr, 5s);
  run.status = publish.Wait(5s);
  run.out = publish.text(lxu::testing::ChildOutput::kStdout);
  run.err = publish.text(lxu::testing::ChildOutput::kStderr);
  return run;
}

class StampedUpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs apart. This matters because home_product_ lies in
    // the real home folder, not below tmp_, and two runs with one name would share it.
    product_ = "lxu-stamp-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home_product_ = fs::path(lxu::testing::HomeFolder()) / ".config" / product_;
    root_ = tmp_.path() / "install";
    staging_base_ = tmp_.path() / "tmp";
    out_ = tmp_.path() / "out";
    fs::create_directories(staging_base_);
    fs::create_directories(out_);
    WriteTree(root_ / "current", VersionA());
    // This copy stays unstamped through every test: it is the input of Stamp, the program
    // installed elsewhere for comparison, and the source of the file mode.
    fs::copy_file(LXUPDATER_EXE, root_ / "lxupdater");
    WriteTree(tmp_.path() / "release-a", VersionA());
    WriteTree(tmp_.path() / "release-b", VersionB());

    const PublishRun keygen = RunPublish({"keygen", "--out", (tmp_.path() / "key").string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    // The first line of output is "<id>:<key>". With a 16-character id the colon is at index 16
    // and the key starts at index 17. Without a colon the id would be the whole line, which the
    // size check below is there to catch.
    key_text_ = keygen.out.substr(0, keygen.out.find('\n'));
    key_id_ = key_text_.substr(0, key_text_.find(':'));
    ASSERT_EQ(key_id_.size(), 16u) << keygen.out;
    WriteFile((tmp_.path() / "keys.txt").string(), key_text_ + "\n");
  }

  // Runs even when an ASSERT in SetUp failed, so the three programs may not have been started. The
  // updater goes first, as it talks to the other two.
  void TearDown() override {
    StopProgram(updater_);
    StopProgram(host_);
    StopProgram(server_);
    std::error_code ec;
    // Removed by hand because tmp_ does not cover it. The error_code form does not throw, so a
    // folder that was never made does not fail the test.
    fs::remove_all(home_product_, ec);
  }

  // Stamps the installed copy of lxupdater into `stamped` with the key file, and `extra`.
  void Stamp(const fs::path& stamped, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"stamp",
                                  "--keys",
                                  "@" + (tmp_.path() / "keys.txt").string(),
                                  (root_ / "lxupdater").string(),
                                  "-o",
                                  stamped.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const PublishRun stamp = RunPublish(args);
    ASSERT_EQ(stamp.status, 0) << stamp.err;
  }

  // Serves the output folder and publishes A and B signed with the key.
  void StartServerAndPublish() {
    // The server comes first because its base URL is needed for --base-url. It serves out_ while
    // that is still empty, and the releases appear in it afterwards.
    base_ = StartPackageServer(server_, LXU_SERVER_EXE, out_);
    ASSERT_FALSE(base_.empty());
    for (const auto& [version, folder] :
         {std::pair{kOld, "release-a"}, std::pair{kNew, "release-b"}}) {
      const PublishRun publish = RunPublish(
          {"--product", product_, "--version", version, "--release",
           (tmp_.path() / folder).string(), "--out", out_.string(), "--base-url", base_, "--quiet",
           "--signing-key", (tmp_.path() / "key" / "release-signing.pem").string()});
      ASSERT_EQ(publish.status, 0) << publish.err;
    }
  }

  // The manifest of B (and latest.json, its copy) changed after signing, in a way that changes
  // no file or digest.
  void TamperWithTheManifest() {
    genuine_ = ReadFile(Manifests()[0]);
    ASSERT_EQ(genuine_.front(), '{');
    // Puts one space after the opening brace: {"a":1} becomes { "a":1}. The JSON means the same,
    // but the signed bytes differ, so only a signature check can notice.
    for (const std::string& path : Manifests()) WriteFile(path, "{ " + genuine_.substr(1));
  }
  // Needs an earlier TamperWithTheManifest, which fills genuine_; before that it would write empty
  // files.
  void RestoreTheManifest() {
    for (const std::string& path : Manifests()) WriteFile(path, genuine_);
  }
  // The first entry is the one whose text is kept in genuine_ and written back to both.
  std::vector<std::string> Manifests() const {
    return {(out_ / product_ / kNew / "manifest.json").string(),
            (out_ / product_ / "latest.json").string()};
  }

  // One cycle of `program` supervised by a host reporting kOld and answering now; its output.
  std::string RunCycle(const fs::path& program) {
    const std::string port = StartReferenceHost(host_, LXU_HOST_EXE, kOld, "now");
    EXPECT_FALSE(port.empty());
    updater_ = std::make_unique<Program>(
        program.string(),
        std::vector<std::string>{"-product", product_, "-url", base_ + "/update", "-startup", "x",
                                 "-ipc-contract", port, "-save-count", "1"},
        std::vector<std::string>{"TMPDIR=" + staging_base_.string()});
    EXPECT_TRUE(updater_->WaitFor(kCycleEnd, 30s)) << updater_->output();
    // Copied before the stop, so the result does not depend on updater_ afterwards.
    const std::string output = updater_->output();
    StopProgram(updater_);
    StopProgram(host_);
    return output;
  }

  // Leaves out backups and staged files, which the updater puts beside the live ones, so the
  // result compares directly with VersionA() or VersionB().
  Tree Live(const fs::path& root) const { return ReadTree(root / "current", {".bak", ".temp"}); }
  Tree Live() const { return Live(root_); }

  // Declared before the programs and so destroyed after them: the folder outlives the processes
  // that use it.
  TempDir tmp_;
  std::string product_, key_text_, key_id_, base_, genuine_;
  fs::path home_product_, root_, staging_base_, out_;
  std::unique_ptr<Program> server_, host_, updater_;
};

// Three cycles whose order matters. The refused one must leave root_ at A, the unstamped program
// installs into a root of its own, and so the last cycle still has an update to make in root_.
TEST_F(StampedUpdateE2eTest,
       OnlyTheStampedProgramRefusesATamperedReleaseAndItInstallsTheGenuineOne) {
  const fs::path stamped = root_ / "lxupdater-stamped";
  ASSERT_NO_FATAL_FAILURE(Stamp(stamped));
  // The stamped file is a new one and must be executable like its source, or RunCycle could not
  // start it.
  EXPECT_TRUE(fs::status(stamped).permissions() == fs::status(root_ / "lxupdater").permissions());
  const PublishRun shown = RunPublish({"stamp", "--show", stamped.string()});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "key " + key_id_ + "\nrequest key: as built\n");
  EXPECT_EQ(RunPublish({"stamp", "--show", (root_ / "lxupdater").string()}).out, "not stamped\n");

  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  ASSERT_NO_FATAL_FAILURE(TamperWithTheManifest());
  std::string output = RunCycle(stamped);
  EXPECT_NE(output.find(kStampedLine + key_id_), std::string::npos) << output;
  // Index 17 skips the 16 characters of the id and the colon, leaving the key itself.
  EXPECT_EQ(output.find(key_text_.substr(17)), std::string::npos) << "only the id is logged";
  EXPECT_NE(output.find("release refused: "), std::string::npos) << output;
  EXPECT_EQ(Live(), VersionA());

  // The program it was stamped from, installed elsewhere, checks MD5 only and installs it.
  const fs::path other = tmp_.path() / "unstamped";
  WriteTree(other / "current", VersionA());
  fs::copy_file(root_ / "lxupdater", other / "lxupdater");
  output = RunCycle(other / "lxupdater");
  EXPECT_EQ(output.find(kStampedLine), std::string::npos) << output;
  EXPECT_EQ(output.find("release refused: "), std::string::npos) << output;
  EXPECT_EQ(Live(other), VersionB());

  // The release is still the tampered one here; unless it is restored, the stamped program would
  // refuse it again.
  RestoreTheManifest();
  output = RunCycle(stamped);
  EXPECT_EQ(output.find("release refused: "), std::string::npos) << output;
  EXPECT_NE(output.find("release signature verified: key " + key_id_), std::string::npos) << output;
  EXPECT_EQ(Live(), VersionB());
}

TEST_F(StampedUpdateE2eTest, StampedRequestKeySignsTheQuery) {
  const fs::path stamped = root_ / "lxupdater-stamped";
  // lxu-server checks queries with the key it was built with; another one gets 403.
  ASSERT_NO_FATAL_FAILURE(Stamp(stamped, {"--request-key", "Other-Key-1"}));
  const PublishRun shown = RunPublish({"stamp", "--show", stamped.string()});
  EXPECT_NE(shown.out.find("request key: stamped"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("Other-Key-1"), std::string::npos);
  // The release is genuine and signed with the stamped release key, so the request key is the only
  // thing left to stop the update.
  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  const std::string output = RunCycle(stamped);
  EXPECT_EQ(output.find("Other-Key-1"), std::string::npos) << "the request key is never logged";
  // The log is complete only once the server has stopped, and the missing 200 below proves
  // something only in a complete log. No cycle can follow this.
  const std::string served = StoppedServerLog(*server_);
  EXPECT_NE(served.find(" GET /update 403 "), std::string::npos) << served;
  EXPECT_EQ(served.find(" GET /update 200 "), std::string::npos) << served;
  EXPECT_EQ(Live(), VersionA());
}

TEST_F(StampedUpdateE2eTest, DamagedStampUpdatesNothing) {
  const fs::path stamped = root_ / "lxupdater-stamped";
  ASSERT_NO_FATAL_FAILURE(Stamp(stamped));
  // The stamp flag sits 7 bytes before the key text's block offset of 32.
  std::string program = ReadFile(stamped.string());
  // The key text occurs in the file only because it was stamped in, so finding it locates the
  // block. The flag is then at block offset 32 - 7 = 25, and the next check confirms it holds 1
  // before it is changed.
  const size_t keys_at = program.find(key_text_);
  ASSERT_NE(keys_at, std::string::npos);
  ASSERT_EQ(program[keys_at - 7], '\x01');
  program[keys_at - 7] = '\x02';
  WriteFile(stamped.string(), program);
  // Makes sure the rewritten file can be executed, whatever mode WriteFile left it with.
  fs::permissions(stamped, fs::status(root_ / "lxupdater").permissions());

  ASSERT_NO_FATAL_FAILURE(StartServerAndPublish());
  // Started by hand, since RunCycle waits for kCycleEnd and this run is recognised by its refusal
  // line instead.
  const std::string port = StartReferenceHost(host_, LXU_HOST_EXE, kOld, "now");
  ASSERT_FALSE(port.empty());
  updater_ = std::make_unique<Program>(
      stamped.string(),
      std::vector<std::string>{"-product", product_, "-url", base_ + "/update", "-startup", "x",
                               "-ipc-contract", port, "-save-count", "1"},
      std::vector<std::string>{"TMPDIR=" + staging_base_.string()});
  EXPECT_TRUE(updater_->WaitFor("no updates: stamped release keys unusable: key block: ", 10s))
      << updater_->output();
  EXPECT_EQ(updater_->output().find(kStampedLine), std::string::npos) << updater_->output();
  const std::string served = StoppedServerLog(*server_);
  // Searches without a status, so even a query the server turned down would fail the test: the
  // updater must give up before it asks.
  EXPECT_EQ(served.find("GET /update"), std::string::npos) << served;
  EXPECT_EQ(Live(), VersionA());
}

TEST_F(StampedUpdateE2eTest, StampingRefusesAFileWithoutABlockAndAStampedProgram) {
  const fs::path stamped = root_ / "lxupdater-stamped";
  ASSERT_NO_FATAL_FAILURE(Stamp(stamped));
  const std::string keys = "@" + (tmp_.path() / "keys.txt").string();
  const fs::path plain = tmp_.path() / "plain";
  WriteFile(plain.string(), std::string(100000, 'x'));
  for (const auto& [input, why] :
       {std::pair{plain, "no key block"}, std::pair{stamped, "already stamped"}}) {
    // Both rounds use the same output name, so a file left by either refusal is noticed.
    const fs::path output = tmp_.path() / "refused";
    const PublishRun refused =
        RunPublish({"stamp", "--keys", keys, input.string(), "-o", output.string()});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(why), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(output));
  }
  // Two unstamped copies joined end to end hold two blocks, so there is no single place to stamp.
  const fs::path twice = tmp_.path() / "twice";
  WriteFile(twice.string(),
            ReadFile((root_ / "lxupdater").string()) + ReadFile((root_ / "lxupdater").string()));
  const PublishRun refused = RunPublish(
      {"stamp", "--keys", keys, twice.string(), "-o", (tmp_.path() / "refused").string()});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("more than one key block"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(tmp_.path() / "refused"));
}

}  // namespace
