// The updater replacing itself, with the real programs on loopback: lxupdater stamped with a
// release key (A) is offered, in the signed manifest's "updater" member, a build of the same
// source marked with a higher version (B, the built program with its version field rewritten, as
// a build with another LXU_PROGRAM_VERSION has it). A takes B in a cycle in which the application
// is current, B takes over the same process, and B installs the next application release. Every
// way a new build is refused leaves A in place and running.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "host/program_for_test.h"
#include "publish/release_signing.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "update/program_version.h"
#include "utils/hash_wrapper.h"

namespace {

namespace fs = std::filesystem;
using lxu::testing::Program;
using lxu::testing::ReadFile;
using lxu::testing::ReadTree;
using lxu::testing::StartPackageServer;
using lxu::testing::StartReferenceHost;
using lxu::testing::StopProgram;
using lxu::testing::TempDir;
using lxu::testing::Tree;
using lxu::testing::WriteFile;
using lxu::testing::WriteTree;
using namespace std::chrono_literals;

constexpr char kApp[] = "1.0.0.0";
constexpr char kNextApp[] = "1.0.0.1";
constexpr char kNewUpdater[] = "1.0.1.0";
constexpr char kCycleEnd[] = "update execute end...";
constexpr char kMarker[] = "LXU-PROGRAM-VERSION:";

Tree AppA() { return {{"app/data.txt", "version A\n"}}; }
Tree AppB() { return {{"app/data.txt", "version B, longer\n"}}; }

struct PublishRun {
  int status = -1;
  std::string out, err;
};

PublishRun RunPublish(const std::vector<std::string>& args) {
  lxu::testing::ChildProcess publish(LXU_PUBLISH_EXE, args,
                                     {.in = lxu::testing::ChildStream::kNull});
  PublishRun run;
  publish.ReadToEnd(lxu::testing::ChildOutput::kStdout, 60s);
  publish.ReadToEnd(lxu::testing::ChildOutput::kStderr, 5s);
  run.status = publish.Wait(5s);
  run.out = publish.text(lxu::testing::ChildOutput::kStdout);
  run.err = publish.text(lxu::testing::ChildOutput::kStderr);
  return run;
}

// `program`'s bytes with the version field rewritten to `version`.
std::string MarkedAs(const std::string& program, const std::string& version) {
  std::string bytes = ReadFile(program);
  const std::size_t at = bytes.find(kMarker);
  EXPECT_NE(at, std::string::npos);
  std::string field(lxu::kProgramVersionField, '\0');
  field.replace(0, version.size(), version);
  bytes.replace(at + sizeof kMarker - 1, field.size(), field);
  return bytes;
}

std::string VersionOf(const fs::path& program) {
  const lxu::Result<std::string> version = lxu::ProgramVersionIn(ReadFile(program.string()));
  return version.ok() ? version.value : "(" + version.err.message() + ")";
}

class SelfUpdateE2eTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The test's name, which names a parameterized case with "/", usable as a folder name.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : test) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    product_ = "lxu-self-" + std::to_string(::getpid()) + "-" + test;
    home_product_ = fs::path(lxu::testing::HomeFolder()) / ".config" / product_;
    root_ = tmp_.path() / "install";
    staging_base_ = tmp_.path() / "tmp";
    out_ = tmp_.path() / "out";
    fs::create_directories(staging_base_);
    fs::create_directories(out_);
    WriteTree(root_ / "current", AppA());
    WriteTree(tmp_.path() / "release-a", AppA());
    WriteTree(tmp_.path() / "release-b", AppB());

    const PublishRun keygen = RunPublish({"keygen", "--out", (tmp_.path() / "key").string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    const std::string key_text = keygen.out.substr(0, keygen.out.find('\n'));
    WriteFile((tmp_.path() / "keys.txt").string(), key_text + "\n");
    ASSERT_NO_FATAL_FAILURE(Install(LXUPDATER_EXE));
    base_ = StartPackageServer(server_, LXU_SERVER_EXE, out_);
    ASSERT_FALSE(base_.empty());
  }

  void TearDown() override {
    StopProgram(updater_);
    StopProgram(host_);
    StopProgram(server_);
    std::error_code ec;
    fs::remove_all(home_product_, ec);
  }

  // A: `program` stamped with the key, installed; later builds are made from it too.
  void Install(const std::string& program) {
    program_ = program;
    const PublishRun stamp =
        RunPublish({"stamp", "--keys", "@" + (tmp_.path() / "keys.txt").string(), program, "-o",
                    (root_ / "lxupdater").string()});
    ASSERT_EQ(stamp.status, 0) << stamp.err;
    a_bytes_ = ReadFile((root_ / "lxupdater").string());
  }

  // An unstamped build marked with `version`, as a file of its own.
  fs::path Build(const std::string& version) {
    const fs::path path = tmp_.path() / ("build-" + version) / "lxupdater";
    fs::create_directories(path.parent_path());
    WriteFile(path.string(), MarkedAs(program_, version));
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Publishes the application `version` signed with the key, offering `updater` (if any).
  void Publish(const std::string& version, const std::string& release,
               const fs::path& updater = {}) {
    std::vector<std::string> args{"--product", product_, "--version", version, "--release",
                                  (tmp_.path() / release).string(), "--out", out_.string(),
                                  "--base-url", base_, "--quiet", "--signing-key",
                                  (tmp_.path() / "key" / "release-signing.pem").string()};
    if (!updater.empty()) {
      args.push_back("--updater");
      args.push_back("linux-x86_64=" + updater.string());
    }
    const PublishRun publish = RunPublish(args);
    ASSERT_EQ(publish.status, 0) << publish.err;
  }

  // The served manifests of `version` (its own and latest.json).
  std::vector<std::string> Manifests(const std::string& version) const {
    return {(out_ / product_ / version / "manifest.json").string(),
            (out_ / product_ / "latest.json").string()};
  }

  // Serves `program` as the updater entry's file, the entry's size and digests changed to match
  // it, and the manifest signed again with the release key: a publisher who signed whatever they
  // were given.
  void OfferAsSigned(const std::string& version, const std::string& program) {
    const std::string manifest_path = Manifests(version)[0];
    nlohmann::json manifest = nlohmann::json::parse(ReadFile(manifest_path), nullptr, false);
    ASSERT_FALSE(manifest.is_discarded());
    nlohmann::json& entry = manifest["updater"][0];
    const std::string url = entry["url"].get<std::string>();
    const fs::path served = out_ / url.substr(base_.size() + 1);
    ASSERT_TRUE(fs::exists(served)) << served;
    WriteFile(served.string(), program);
    entry["size"] = program.size();
    entry["md5"] = lxu::hash_wrapper::GetStringMd5(program);
    entry["sha256"] = lxu::hash_wrapper::GetStringSha256(program);
    const std::string bytes = manifest.dump();
    lxu::Result<lxu::publish::SigningKey> key = lxu::publish::SigningKey::Load(
        (tmp_.path() / "key" / "release-signing.pem").string());
    ASSERT_TRUE(key.ok()) << key.err.message();
    std::vector<lxu::publish::SigningKey> keys;
    keys.push_back(std::move(key.value));
    lxu::Result<std::string> sig = lxu::publish::SignManifest(bytes, keys);
    ASSERT_TRUE(sig.ok()) << sig.err.message();
    for (const std::string& path : Manifests(version)) {
      WriteFile(path, bytes);
      WriteFile(path + ".sig", sig.value);
      for (const char* packed : {".gz", ".zst", ".br"}) fs::remove(path + packed);
    }
  }

  // Starts `program` supervised by a host that reports `installed` and answers now.
  void Start(const fs::path& program, const std::string& installed,
             const std::vector<std::string>& environment = {}) {
    const std::string port = StartReferenceHost(host_, LXU_HOST_EXE, installed, "now");
    ASSERT_FALSE(port.empty());
    updater_ = std::make_unique<Program>(
        program.string(),
        std::vector<std::string>{"-product", product_, "-url", base_ + "/update", "-startup", "x",
                                 "-ipc-contract", port, "-save-count", "1"},
        [&] {
          std::vector<std::string> variables{"TMPDIR=" + staging_base_.string()};
          variables.insert(variables.end(), environment.begin(), environment.end());
          return variables;
        }());
    ASSERT_TRUE(updater_->started());
  }
  void Stop() {
    StopProgram(updater_);
    StopProgram(host_);
  }

  // A cycle ran with `refusal` logged, and A is still the installed and the running updater.
  void ExpectARefused(const std::string& refusal) {
    ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 60s)) << updater_->output();
    const std::string output = updater_->output();
    EXPECT_NE(output.find(refusal), std::string::npos) << output;
    EXPECT_EQ(output.find("lxupdater version " + std::string(kNewUpdater)), std::string::npos)
        << output;
    EXPECT_FALSE(updater_->Wait(0ms).has_value()) << output;
    EXPECT_TRUE(ReadFile((root_ / "lxupdater").string()) == a_bytes_);
    EXPECT_FALSE(fs::exists(root_ / "lxupdater.new"));
    EXPECT_FALSE(fs::exists(root_ / "lxupdater.old"));
  }

  Tree Live() const { return ReadTree(root_ / "current", {".bak", ".temp"}); }

  TempDir tmp_;
  std::string product_, base_, a_bytes_, program_;
  fs::path home_product_, root_, staging_base_, out_;
  std::unique_ptr<Program> server_, host_, updater_;
};

TEST_F(SelfUpdateE2eTest, CurrentApplicationGetsTheNewUpdaterWhichInstallsTheNextRelease) {
  const fs::path b = Build(kNewUpdater);
  ASSERT_EQ(VersionOf(b), kNewUpdater);
  ASSERT_NO_FATAL_FAILURE(Publish(kApp, "release-a", b));

  ASSERT_NO_FATAL_FAILURE(Start(root_ / "lxupdater", kApp));
  const long long pid = updater_->pid();
  // A's cycle finds the application current, takes B, and B's first cycle follows in the same
  // process.
  ASSERT_TRUE(updater_->WaitFor("lxupdater version " + std::string(kNewUpdater), 60s))
      << updater_->output();
  ASSERT_TRUE(updater_->WaitFor("previous updater is removed", 60s)) << updater_->output();
  std::string output = updater_->output();
  EXPECT_NE(output.find("the version is the same and has not been updated."), std::string::npos);
  EXPECT_NE(output.find("passed its self-test"), std::string::npos) << output;
  EXPECT_FALSE(updater_->Wait(0ms).has_value()) << output;
  EXPECT_EQ(updater_->pid(), pid);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), root_ / "lxupdater");
  EXPECT_EQ(VersionOf(root_ / "lxupdater"), kNewUpdater);
  // The installed B carries the release key the publisher stamped into it.
  EXPECT_NE(output.find("release keys stamped into this program: "), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "lxupdater.old"));
  EXPECT_FALSE(fs::exists(root_ / "lxupdater.new"));
  EXPECT_FALSE(fs::exists(home_product_ / "self_update.json"));
  EXPECT_EQ(Live(), AppA());
  Stop();

  // The next application release, with B still offered: B keeps itself and installs it.
  ASSERT_NO_FATAL_FAILURE(Publish(kNextApp, "release-b", b));
  ASSERT_NO_FATAL_FAILURE(Start(root_ / "lxupdater", kApp));
  ASSERT_TRUE(updater_->WaitFor(kCycleEnd, 60s)) << updater_->output();
  output = updater_->output();
  EXPECT_NE(output.find("lxupdater version " + std::string(kNewUpdater)), std::string::npos);
  EXPECT_EQ(output.find("new updater offered"), std::string::npos) << output;
  EXPECT_EQ(Live(), AppB()) << output;
}

// Each way a new build is refused: A logs why, stays installed and goes on running.
// One refusal a test, each leaving A installed and running: a case may wait for a self-test's
// time limit, and a test of its own keeps within its own time limit under ASan on a loaded machine.
struct RefusalCase {
  std::string name;
  std::function<void(SelfUpdateE2eTest&)> offer;
  std::string refusal;
};

class RefusedUpdater : public SelfUpdateE2eTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedUpdater, LeavesTheRunningOneInPlace) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.offer(*this));
  ASSERT_NO_FATAL_FAILURE(Start(root_ / "lxupdater", kApp));
  ExpectARefused(c.refusal);
  Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Offers, RefusedUpdater,
    ::testing::Values(
      RefusalCase{"served file altered after signing",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         const fs::path served =
             t.out_ / t.product_ / "updaters" / "linux-x86_64" / kNewUpdater / "lxupdater";
         std::string bytes = ReadFile(served.string());
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         WriteFile(served.string(), bytes);
       },
       "new updater 1.0.1.0 refused, this one goes on: download: "},
      RefusalCase{"new build without release keys",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         t.OfferAsSigned(kApp, ReadFile(t.Build(kNewUpdater).string()));
       },
       "self-test: it carries no release keys"},
      RefusalCase{"new build stamped with a key this updater does not trust",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         const fs::path other = t.tmp_.path() / "other";
         const PublishRun keygen = RunPublish({"keygen", "--out", other.string()});
         ASSERT_EQ(keygen.status, 0) << keygen.err;
         const fs::path stamped = t.tmp_.path() / "stamped-other";
         const PublishRun stamp =
             RunPublish({"stamp", "--keys", keygen.out.substr(0, keygen.out.find('\n')),
                         t.Build(kNewUpdater).string(), "-o", stamped.string()});
         ASSERT_EQ(stamp.status, 0) << stamp.err;
         t.OfferAsSigned(kApp, ReadFile(stamped.string()));
       },
       "which this updater does not trust"},
      RefusalCase{"new build failing its self-test",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         t.OfferAsSigned(kApp, "#!/bin/sh\nexit 1\n");
       },
       "self-test: exit status 1"},
      RefusalCase{"new build that does not answer in time",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         t.OfferAsSigned(kApp, "#!/bin/sh\nexec sleep 30\n");
       },
       "self-test: no answer in time, killed"},
      RefusalCase{"new build answering with something else than the JSON line",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         t.OfferAsSigned(kApp, "#!/bin/sh\necho 'version 1.0.1.0'\n");
       },
       "self-test: answer: "},
      RefusalCase{"new build answering with another version",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build(kNewUpdater)));
         // B's bytes stamped by the publisher, but marked 1.0.2.0 inside after signing's view.
         const fs::path served =
             t.out_ / t.product_ / "updaters" / "linux-x86_64" / kNewUpdater / "lxupdater";
         t.OfferAsSigned(kApp, MarkedAs(served.string(), "1.0.2.0"));
       },
       "self-test: it reports version [1.0.2.0], the manifest 1.0.1.0"},
      RefusalCase{"lower version without rollback",
       [](SelfUpdateE2eTest& t) {
         ASSERT_NO_FATAL_FAILURE(t.Publish(kApp, "release-a", t.Build("0.9.0.0")));
       },
       "updater 0.9.0.0 offered is lower than this one (1.0.0.0) and not a rollback; kept"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A build without release keys checks no signature and never looks at the member.
TEST_F(SelfUpdateE2eTest, UnkeyedUpdaterIgnoresTheMember) {
  fs::copy_file(LXUPDATER_EXE, root_ / "lxupdater", fs::copy_options::overwrite_existing);
  a_bytes_ = ReadFile((root_ / "lxupdater").string());
  ASSERT_NO_FATAL_FAILURE(Publish(kApp, "release-a", Build(kNewUpdater)));
  ASSERT_NO_FATAL_FAILURE(Start(root_ / "lxupdater", kApp));
  ExpectARefused("the version is the same and has not been updated.");
  EXPECT_EQ(updater_->output().find("new updater"), std::string::npos);
}

// Killed at each step of the swap, the install root still starts a working updater, and that
// one ends with the new build in place and nothing of the swap left behind.
TEST_F(SelfUpdateE2eTest, KilledAtEachSwapStepTheNextStartRunsAWorkingUpdater) {
  ASSERT_NO_FATAL_FAILURE(Install(LXUPDATER_HOOKS_EXE));
  const fs::path b = Build(kNewUpdater);
  ASSERT_NO_FATAL_FAILURE(Publish(kApp, "release-a", b));
  const fs::path served = out_ / product_ / "updaters" / "linux-x86_64" / kNewUpdater / "lxupdater";
  const std::string b_bytes = ReadFile(served.string());
  int killed = 0;
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE("killed at swap step " + std::to_string(k));
    std::error_code ec;
    fs::remove_all(home_product_, ec);
    for (const char* name : {"lxupdater.old", "lxupdater.new"}) fs::remove(root_ / name, ec);
    WriteFile((root_ / "lxupdater").string(), a_bytes_);
    fs::permissions(root_ / "lxupdater", fs::perms::owner_all);

    ASSERT_NO_FATAL_FAILURE(Start(root_ / "lxupdater", kApp, {"LXU_TEST_KILL_AT=" + std::to_string(k)}));
    // Either it is killed at step k, or the swap has fewer steps and B's cycle ends.
    const bool finished = updater_->WaitFor("previous updater is removed", 60s);
    const std::optional<int> status = finished ? std::nullopt : updater_->Wait(10s);
    Stop();
    if (finished) break;
    ASSERT_EQ(status, 137) << updater_->output();
    ++killed;
    const std::string installed = ReadFile((root_ / "lxupdater").string());
    EXPECT_TRUE(installed == a_bytes_ || installed == b_bytes);

    // The next start: whichever build is there finishes or undoes the swap and ends with B.
    ASSERT_NO_FATAL_FAILURE(Start(root_ / "lxupdater", kApp));
    ASSERT_TRUE(updater_->WaitFor("previous updater is removed", 60s)) << updater_->output();
    EXPECT_EQ(VersionOf(root_ / "lxupdater"), kNewUpdater);
    EXPECT_TRUE(ReadFile((root_ / "lxupdater").string()) == b_bytes);
    EXPECT_FALSE(fs::exists(root_ / "lxupdater.old"));
    EXPECT_FALSE(fs::exists(root_ / "lxupdater.new"));
    EXPECT_FALSE(fs::exists(home_product_ / "self_update.json"));
    Stop();
  }
  EXPECT_GE(killed, 4);
}

}  // namespace
