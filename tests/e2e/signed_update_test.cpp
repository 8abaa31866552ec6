// Signed releases end to end in one process: releases published (and signed) by the publishing
// library, served by the reference update server or nginx on loopback, installed by an update
// engine that trusts the given release keys, supervised by a host on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "host/host_server.h"
#include "model/release_signature.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "server/nginx_fixture.h"
#include "server/update_server.h"
#include "support/byte_relay.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "update/stored_manifest.h"
#include "update/update.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::ReadFile;
using testing::ReadTree;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
using testing::WriteTree;

constexpr char kProduct[] = "Signed";
constexpr char kOld[] = "1.0.0.0";
constexpr char kNew[] = "1.0.0.1";

Tree VersionA() {
  return {{"bin/app.dll", "application A\n"}, {"data/same.txt", "unchanged\n"}, {"readme.txt", "A\n"}};
}
Tree VersionB() {
  return {{"bin/app.dll", "application B, longer\n"},
          {"data/same.txt", "unchanged\n"},
          {"readme.txt", "B\n"},
          {"plugins/new.txt", "only in B\n"}};
}

// Replaces the first occurrence of `from` in the file.
void EditFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << path;
  text.replace(at, from.size(), to);
  WriteFile(path, text);
}

class SignedUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* name : {"k1", "k2"}) {
      Result<std::string> text = publish::GenerateSigningKey(tmp_ / name);
      ASSERT_TRUE(text.ok()) << text.err.ToString();
      Result<std::vector<ReleaseKey>> parsed = ParseReleaseKeys(text.value);
      ASSERT_TRUE(parsed.ok()) << parsed.err.ToString();
      keys_.push_back(parsed.value.front());
      key_files_.push_back((fs::path(tmp_.path()) / name / publish::kPrivateKeyFile).string());
    }
    WriteTree(root_ + "/current", VersionA());
    WriteTree(tmp_ / "release-a", VersionA());
    WriteTree(tmp_ / "release-b", VersionB());
    fs::create_directories(out_);
    fs::create_directories(appdata_ + "/" + kProduct);
    fs::create_directories(temp_);

    ASSERT_NO_FATAL_FAILURE(StartServer(0));
    base_url_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // Starts the update server on `port` (0: any free one), its access log into requests_.
  void StartServer(int port) {
    server_ = std::make_unique<server::UpdateServer>(
        server::ServerConfig{.root = out_, .port = port, .sign_key = LXU_REQUEST_SIGN_KEY},
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          requests_.emplace_back(line);
        });
    const Error started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
  }

  // Publishes `folder` as `version`, signed by `signers` (indexes into the keys; none: unsigned).
  // `adjust` changes the options last (product, channel, rollback).
  void PublishRelease(const std::string& version, const std::string& folder,
                      const std::vector<int>& signers,
                      std::chrono::system_clock::time_point when = std::chrono::system_clock::now(),
                      int expires_days = 30,
                      const std::function<void(publish::PublishOptions&)>& adjust = {}) {
    publish::PublishOptions options;
    options.product = kProduct;
    options.version = version;
    options.release_dir = tmp_ / folder;
    options.out_dir = out_;
    options.base_url = base_url_;
    for (int i : signers) options.signing_keys.push_back(key_files_[i]);
    options.expires_days = expires_days;
    options.clock = [when] { return when; };
    if (adjust) adjust(options);
    Result<publish::PublishReport> report = publish::Publish(options);
    ASSERT_TRUE(report.ok()) << report.err.ToString();
  }
  // A then B.
  void PublishBoth(const std::vector<int>& signers,
                   std::chrono::system_clock::time_point when = std::chrono::system_clock::now(),
                   int expires_days = 30,
                   const std::function<void(publish::PublishOptions&)>& adjust = {}) {
    ASSERT_NO_FATAL_FAILURE(PublishRelease(kOld, "release-a", signers, when, expires_days, adjust));
    ASSERT_NO_FATAL_FAILURE(PublishRelease(kNew, "release-b", signers, when, expires_days, adjust));
  }
  std::string Manifest(const std::string& version = kNew,
                       const std::string& product = kProduct) const {
    return out_ + "/" + product + "/" + version + "/manifest.json";
  }
  // Serves the manifest of `from` (and its signature) as that of `to`: what a server, or anyone
  // between it and the client, can do with releases it has seen.
  void Serve(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    WriteFile(to, ReadFile(from));
    WriteFile(to + ".sig", ReadFile(from + ".sig"));
  }
  // Replaces the signature file of the served manifest.
  void WriteSignatures(const std::string& entries) {
    WriteFile(Manifest() + ".sig", "{\"signatures\":[" + entries + "]}");
  }
  std::string Record(const char* name = "release.json") const {
    return appdata_ + "/" + kProduct + "/" + name;
  }
  // Re-signs the manifest of `version` as it now is, with the first key.
  void Resign(const std::string& version = kNew) {
    Result<publish::SigningKey> key = publish::SigningKey::Load(key_files_[0]);
    ASSERT_TRUE(key.ok()) << key.err.ToString();
    std::vector<publish::SigningKey> keys;
    keys.push_back(std::move(key.value));
    Result<std::string> sig = publish::SignManifest(ReadFile(Manifest(version)), keys);
    ASSERT_TRUE(sig.ok()) << sig.err.ToString();
    WriteFile(Manifest(version) + ".sig", sig.value);
  }

  // One update cycle by an engine trusting `trusted` (indexes into the keys); the host reports A
  // installed (or `installed`) and answers `answer`.
  void RunCycle(const std::vector<int>& trusted, UpdateOption answer = UpdateOption::Now,
                const std::string& installed = kOld) {
    auto host = StartHost(answer, installed);
    ASSERT_NE(host, nullptr);
    Engine(trusted, *host, [](UpdateEngine& engine) { engine.doUpdate(); });
  }
  // The stored-plan mode (-handle 1) with the same keys.
  void RunStoredPlan(const std::vector<int>& trusted) {
    auto host = StartHost(UpdateOption::Now, kOld);
    ASSERT_NE(host, nullptr);
    settings_.Handle = 1;
    Engine(trusted, *host, [](UpdateEngine& engine) { engine.Extract(); });
    settings_.Handle = 0;
  }

  std::unique_ptr<host::HostServer> StartHost(UpdateOption answer, const std::string& installed) {
    host::HostCallbacks callbacks;
    callbacks.get_version = [installed] { return installed; };
    callbacks.can_update = [answer](const UpdateRequest&) { return answer; };
    callbacks.completed = [this] { ++completed_; };
    auto started = host::HostServer::Start({host::Transport::kTcp, "0"}, std::move(callbacks));
    EXPECT_TRUE(started.ok()) << started.err.ToString();
    return started.ok() ? std::move(started.value) : nullptr;
  }

  void Engine(const std::vector<int>& trusted, host::HostServer& host,
              const std::function<void(UpdateEngine&)>& run) {
    settings_.ExecuteDir = root_;
    settings_.Product = kProduct;
    settings_.UpdateUrl = base_url_ + "/update";
    settings_.Startup = "1";
    settings_.IpcProtocol = 0;
    settings_.IpcContract = host.contract();
    HostCalls calls(IpcEndpoint{settings_.IpcProtocol, settings_.IpcContract});
    EngineOptions options;
    options.tempBase = temp_;
    options.appData = AppDataFolder(appdata_);
    options.barrier = &barrier_;
    for (int i : trusted) options.releaseKeys.push_back(keys_[i]);
    UpdateEngine engine(settings_, calls, options);
    run(engine);
    host.Stop();
  }

  Tree Live() const { return ReadTree(root_ + "/current", {".bak", ".temp"}); }
  // The package requests answered so far, absences included. The server logs a request after its
  // answer has left, so an engine that has its answer may be back before the line is there; Stop()
  // returns once every answered request is logged. So the server is stopped, and started again on
  // its port, where the published URLs point, before counting.
  int PackageRequests() {
    const int port = server_->port();
    server_->Stop();
    server_.reset();
    StartServer(port);
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& line : requests_) n += line.find("/packages/") != std::string::npos;
    return n;
  }
  // How many requests the server has logged.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // The answers to the query and its signature request from the `from`-th logged request on, as
  // "<path> <status>" in sorted order, once `count` of them are logged (the server logs after
  // answering) or the wait ends.
  std::vector<std::string> QueryAnswers(size_t from, size_t count = 2) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::vector<std::string> answers;
      {
        std::lock_guard lock(mu_);
        for (size_t i = from; i < requests_.size(); ++i) {
          // "<client> <method> <path> <status> <bytes>"
          std::istringstream fields(requests_[i]);
          std::string client, method, path, status;
          fields >> client >> method >> path >> status;
          if (path == "/update" || path == "/update.sig") answers.push_back(path + " " + status);
        }
      }
      if (answers.size() >= count || std::chrono::steady_clock::now() >= deadline) {
        // Each connection logs as its own answer ends: the two lines come in either order.
        std::sort(answers.begin(), answers.end());
        return answers;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string Stored(const char* name) const { return appdata_ + "/" + kProduct + "/" + name; }

  // The one Error record of a refused release, or "".
  static std::string Refusal(const CaptureLog& log) {
    std::string found;
    for (const auto& line : log.lines()) {
      if (line.level == Level::kError && line.msg.starts_with("release refused: ")) {
        EXPECT_TRUE(found.empty()) << "a second refusal: " << line.msg;
        found = line.msg;
      }
    }
    return found;
  }

  TempDir tmp_;
  std::string root_ = tmp_ / "install", out_ = tmp_ / "out", appdata_ = tmp_ / "appdata",
              temp_ = tmp_ / "tmp";
  std::vector<ReleaseKey> keys_;
  std::vector<std::string> key_files_;
  std::string base_url_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  Settings settings_;
  ExitBarrier barrier_;
  std::atomic<int> completed_{0};
  // Last, so it is stopped first: its threads write to requests_ until then.
  std::unique_ptr<server::UpdateServer> server_;
};

// One cycle per row: a release published as the row says, an engine trusting the first key.
struct TrustRow {
  const char* name;
  std::function<void(SignedUpdate&)> publish;
  // Empty: the update is applied. Otherwise the start of the refusal's reason.
  std::string refusal;
};

class ManifestTrust : public SignedUpdate, public ::testing::WithParamInterface<TrustRow> {};

TEST_P(ManifestTrust, OnlyASignedFreshUnalteredManifestIsInstalled) {
  ASSERT_NO_FATAL_FAILURE(GetParam().publish(*this));
  CaptureLog log;

  RunCycle({0});

  const std::string refusal = Refusal(log);
  if (GetParam().refusal.empty()) {
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(Live(), VersionB());
    const std::vector<std::string> messages = log.messages();
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [this](const std::string& m) {
                             return m.starts_with("release signature verified: key " +
                                                  keys_[0].id + ", published ");
                           }),
              messages.end());
    EXPECT_GT(PackageRequests(), 0);
  } else {
    EXPECT_EQ(refusal.rfind("release refused: " + GetParam().refusal, 0), 0u)
        << refusal.substr(0, 1000);
    EXPECT_LT(refusal.size(), 300u) << "a refusal is one short line";
    EXPECT_EQ(Live(), VersionA());
    EXPECT_EQ(PackageRequests(), 0) << "a refused release must not be downloaded";
    EXPECT_FALSE(fs::exists(temp_ + "/LxUpdateTemp/" + kNew)) << "nothing may be staged";
    EXPECT_EQ(completed_, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ManifestTrust,
    ::testing::Values(
        TrustRow{"signed", [](SignedUpdate& t) { t.PublishBoth({0}); }, ""},
        TrustRow{"one_byte_changed",
                 [](SignedUpdate& t) {
                   t.PublishBoth({0});
                   EditFile(t.Manifest(), "\"readme.txt\"", "\"readme.txu\"");
                 },
                 "release signature does not verify"},
        TrustRow{"unknown_key", [](SignedUpdate& t) { t.PublishBoth({1}); },
                 "release manifest is signed by no known key"},
        // No signature document at all: the server's 404 is not read as one.
        TrustRow{"unsigned", [](SignedUpdate& t) { t.PublishBoth({}); },
                 "release signature unavailable: Get \""},
        TrustRow{"expired",
                 [](SignedUpdate& t) {
                   t.PublishBoth({0}, std::chrono::system_clock::now() - std::chrono::hours(240),
                                 1);
                 },
                 "release manifest expired at "},
        // Another product's genuine release, served in answer to this product's query.
        TrustRow{"other_product",
                 [](SignedUpdate& t) {
                   t.PublishRelease(kOld, "release-a", {0});
                   t.PublishRelease(kNew, "release-b", {0}, std::chrono::system_clock::now(), 30,
                                    [](publish::PublishOptions& o) { o.product = "Other"; });
                   t.Serve(t.Manifest(kNew, "Other"), t.Manifest(kNew));
                 },
                 "release manifest is for product [Other], not [Signed]"},
        TrustRow{"beta_to_stable",
                 [](SignedUpdate& t) {
                   t.PublishBoth({0}, std::chrono::system_clock::now(), 30,
                                 [](publish::PublishOptions& o) { o.channel = "beta"; });
                 },
                 "release manifest is for channel [beta], not [stable]"},
        TrustRow{"beta_to_beta",
                 [](SignedUpdate& t) {
                   t.PublishBoth({0}, std::chrono::system_clock::now(), 30,
                                 [](publish::PublishOptions& o) { o.channel = "beta"; });
                   t.settings_.Channel = "beta";
                 },
                 ""},
        // Entries piled up under the trusted key: one is checked, whatever their number.
        TrustRow{"many_entries_one_key",
                 [](SignedUpdate& t) {
                   t.PublishBoth({0});
                   const std::string genuine = ReadFile(t.Manifest() + ".sig");
                   const std::string bogus = "{\"keyid\":\"" + t.keys_[0].id + "\",\"sig\":\"" +
                                             Base64(std::string(64, 'x')) + "\"},";
                   std::string entries;
                   for (int i = 0; i < 500; ++i) entries += bogus;
                   // The genuine entry last: a client checking every entry would accept.
                   const size_t open = genuine.find('[') + 1;
                   t.WriteSignatures(entries + genuine.substr(open, genuine.rfind(']') - open));
                 },
                 "release signature does not verify (1 of 501 entries checked)"},
        // Huge unknown key ids (as many as the 64 KiB signature document holds): named by count
        // and the first few, shortened.
        TrustRow{"huge_unknown_key_ids",
                 [](SignedUpdate& t) {
                   t.PublishBoth({0});
                   std::string entries;
                   for (const char c : {'a', 'b', 'c', 'd'}) {
                     entries += std::string(entries.empty() ? "" : ",") + "{\"keyid\":\"" +
                                std::string(15000, c) + "\",\"sig\":\"\"}";
                   }
                   t.WriteSignatures(entries);
                 },
                 "release manifest is signed by no known key (4 unknown: aaaaaaaaaaaaaaaa..., "
                 "bbbbbbbbbbbbbbbb..., cccccccccccccccc..., ...)"}),
    [](const ::testing::TestParamInfo<TrustRow>& info) { return std::string(info.param.name); });

TEST_F(SignedUpdate, ReplayedOlderManifestIsRefusedAfterANewerOneWasAccepted) {
  const auto earlier = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}, earlier));
  const std::string old_manifest = ReadFile(Manifest()), old_sig = ReadFile(Manifest() + ".sig");
  // The same version published again later: a newer manifest, accepted and installed.
  ASSERT_NO_FATAL_FAILURE(PublishRelease(kNew, "release-b", {0}));
  RunCycle({0});
  ASSERT_EQ(Live(), VersionB());

  // The older, validly signed manifest served again, to an installation put back to A.
  WriteFile(Manifest(), old_manifest);
  WriteFile(Manifest() + ".sig", old_sig);
  fs::remove_all(root_ + "/current");
  WriteTree(root_ + "/current", VersionA());
  const int fetched = PackageRequests();
  CaptureLog log;
  RunCycle({0});
  EXPECT_EQ(Refusal(log).rfind("release refused: release manifest published at ", 0), 0u)
      << Refusal(log);
  EXPECT_NE(Refusal(log).find("is older than the one accepted before"), std::string::npos);
  EXPECT_EQ(PackageRequests(), fetched);
  EXPECT_EQ(Live(), VersionA());
}

TEST_F(SignedUpdate, OlderReplayIsStillRefusedWhenOneRecordCopyIsDamaged) {
  const auto earlier = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}, earlier));
  const std::string old_manifest = ReadFile(Manifest()), old_sig = ReadFile(Manifest() + ".sig");
  ASSERT_NO_FATAL_FAILURE(PublishRelease(kNew, "release-b", {0}));
  RunCycle({0});
  ASSERT_EQ(Live(), VersionB());
  ASSERT_TRUE(fs::exists(Record("release.copy.json")));

  WriteFile(Record(), ReadFile(Record()).substr(0, 20));
  WriteFile(Manifest(), old_manifest);
  WriteFile(Manifest() + ".sig", old_sig);
  fs::remove_all(root_ + "/current");
  WriteTree(root_ + "/current", VersionA());
  const int fetched = PackageRequests();
  {
    CaptureLog log;
    RunCycle({0});
    EXPECT_NE(Refusal(log).find("is older than the one accepted before"), std::string::npos)
        << Refusal(log);
    EXPECT_EQ(PackageRequests(), fetched);
    EXPECT_EQ(Live(), VersionA());
  }

  // Both copies damaged: only a higher version than the installed one comes in, and the record is
  // whole again afterwards.
  WriteFile(Record(), "{");
  WriteFile(Record("release.copy.json"), "");
  {
    CaptureLog log;
    RunCycle({0}, UpdateOption::Now, kNew);
    EXPECT_TRUE(
        log.Contains("accepted release record: " + Record() + " is damaged and has no valid copy"));
    EXPECT_NE(Refusal(log).find("only a version higher than the installed 1.0.0.1 is accepted"),
              std::string::npos)
        << Refusal(log);
  }
  {
    CaptureLog log;
    RunCycle({0}, UpdateOption::Now, kOld);
    EXPECT_EQ(Refusal(log), "");
    EXPECT_EQ(Live(), VersionB());
  }
  {
    CaptureLog log;
    RunCycle({0}, UpdateOption::Now, kNew);
    EXPECT_FALSE(
        log.Contains("accepted release record: " + Record() + " is damaged and has no valid copy"));
  }
}

TEST_F(SignedUpdate, LowerVersionIsRefusedUnlessPublishedAsARollback) {
  WriteTree(tmp_ / "release-c", {{"bin/app.dll", "application C\n"}, {"readme.txt", "C\n"}});
  const auto now = std::chrono::system_clock::now();
  ASSERT_NO_FATAL_FAILURE(PublishRelease(kNew, "release-b", {0}, now - std::chrono::hours(3)));
  ASSERT_NO_FATAL_FAILURE(PublishRelease("1.0.0.2", "release-c", {0}, now - std::chrono::hours(2)));
  // A fix for the older line, published later: genuinely signed, and newer than 1.0.0.2's.
  ASSERT_NO_FATAL_FAILURE(PublishRelease(kOld, "release-a", {0}, now - std::chrono::hours(1)));
  const std::string genuine = ReadFile(Manifest("1.0.0.2"));
  const std::string genuine_sig = ReadFile(Manifest("1.0.0.2") + ".sig");
  fs::remove_all(root_ + "/current");
  WriteTree(root_ + "/current", VersionB());

  // The older line's manifest served to a client on 1.0.0.1.
  Serve(Manifest(kOld), Manifest("1.0.0.2"));
  {
    CaptureLog log;
    RunCycle({0}, UpdateOption::Now, kNew);
    EXPECT_EQ(Refusal(log),
              "release refused: release version 1.0.0.0 is lower than the installed version "
              "1.0.0.1 and is not published as a rollback");
    EXPECT_EQ(Live(), VersionB());
    EXPECT_EQ(PackageRequests(), 0);
  }
  // The genuine newest release is not shut out by the refused one.
  WriteFile(Manifest("1.0.0.2"), genuine);
  WriteFile(Manifest("1.0.0.2") + ".sig", genuine_sig);
  RunCycle({0}, UpdateOption::Now, kNew);
  EXPECT_EQ(ReadFile(root_ + "/current/readme.txt"), "C\n");

  // The publisher goes back on purpose: the higher versions withdrawn, 1.0.0.0 as a rollback.
  fs::remove_all(out_ + "/" + kProduct + "/1.0.0.1");
  fs::remove_all(out_ + "/" + kProduct + "/1.0.0.2");
  ASSERT_NO_FATAL_FAILURE(PublishRelease(kOld, "release-a", {0}, now, 30,
                                         [](publish::PublishOptions& o) { o.rollback = true; }));
  CaptureLog log;
  RunCycle({0}, UpdateOption::Now, "1.0.0.2");
  EXPECT_EQ(Refusal(log), "");
  // A's files are back (B's extra file stays, as after any update that does not list it).
  EXPECT_EQ(ReadFile(root_ + "/current/bin/app.dll"), "application A\n");
  EXPECT_EQ(ReadFile(root_ + "/current/readme.txt"), "A\n");
}

TEST_F(SignedUpdate, FutureDatedReleaseLocksNoLaterReleaseOut) {
  WriteTree(tmp_ / "release-c", {{"bin/app.dll", "application C\n"}, {"readme.txt", "C\n"}});
  // Published by a machine whose clock said 2099.
  const auto future = std::chrono::sys_days(std::chrono::year(2099) / 1 / 1);
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}, future, 30));
  {
    CaptureLog log;
    RunCycle({0});
    EXPECT_EQ(Refusal(log), "");
    EXPECT_TRUE(
        log.Contains("release published at 2099-01-01T00:00:00.001Z is ahead of this "
                     "machine's clock; it is not recorded"));
    ASSERT_EQ(Live(), VersionB());
  }
  // The publisher withdraws it and publishes the next release with the right time.
  fs::remove_all(out_ + "/" + kProduct);
  ASSERT_NO_FATAL_FAILURE(PublishRelease("1.0.0.2", "release-c", {0}));
  CaptureLog log;
  RunCycle({0}, UpdateOption::Now, kNew);
  EXPECT_EQ(Refusal(log), "");
  EXPECT_EQ(ReadFile(root_ + "/current/readme.txt"), "C\n");
}

TEST_F(SignedUpdate, NewSetOfTrustedKeysStartsAFreshRecord) {
  WriteTree(tmp_ / "release-c", {{"bin/app.dll", "application C\n"}, {"readme.txt", "C\n"}});
  // Accepted and recorded under the first key: half a day ahead, within what a clock may be off.
  ASSERT_NO_FATAL_FAILURE(
      PublishBoth({0}, std::chrono::system_clock::now() + std::chrono::hours(12)));
  RunCycle({0});
  ASSERT_EQ(Live(), VersionB());
  // Withdrawn; the next release signed with a new key, for a build that trusts both.
  fs::remove_all(out_ + "/" + kProduct);
  ASSERT_NO_FATAL_FAILURE(PublishRelease("1.0.0.2", "release-c", {1}));
  CaptureLog log;
  RunCycle({0, 1}, UpdateOption::Now, kNew);
  EXPECT_EQ(Refusal(log), "");
  EXPECT_EQ(ReadFile(root_ + "/current/readme.txt"), "C\n");
}

TEST_F(SignedUpdate, PackageMatchingItsMd5ButNotItsSignedSha256IsRefused) {
  // Packages only: a delta would make the file without fetching its package.
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}, std::chrono::system_clock::now(), 30,
                                      [](publish::PublishOptions& o) { o.deltas = 0; }));
  // A validly signed manifest whose SHA-256 of one package differs from the package served (what
  // a package with a colliding MD5 would look like).
  const std::string manifest = ReadFile(Manifest());
  const size_t at = manifest.find("\"zipsha256\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string actual = manifest.substr(at + 13, 64);
  EditFile(Manifest(), actual, hash_wrapper::GetStringSha256("another package"));
  ASSERT_NO_FATAL_FAILURE(Resign());
  CaptureLog log;

  RunCycle({0});

  EXPECT_EQ(Refusal(log), "");
  bool named = false;
  for (const auto& line : log.lines()) {
    named = named || (line.level == Level::kError && line.msg.find("sha256 is [" + actual + "]") !=
                                                         std::string::npos);
  }
  EXPECT_TRUE(named) << "no Error record names the package's SHA-256";
  EXPECT_TRUE(log.Contains("remote file download fail."));
  EXPECT_EQ(Live(), VersionA());
  EXPECT_TRUE(testing::FilesEndingWith(root_ + "/current", ".temp").empty());
}

TEST_F(SignedUpdate, StoredPlanAppliesOnlyTheStagedFilesThatWereVerified) {
  for (const bool tampered : {true, false}) {
    SCOPED_TRACE(tampered ? "a staged file changed" : "staged files as verified");
    ASSERT_NO_FATAL_FAILURE(PublishBoth({0}));
    RunCycle({0}, UpdateOption::Skip);
    ASSERT_TRUE(fs::exists(appdata_ + "/" + kProduct + "/replace.json"));
    ASSERT_EQ(Live(), VersionA());
    const std::string staged = root_ + "/current/bin/app.dll.temp";
    ASSERT_TRUE(fs::exists(staged));
    if (tampered) WriteFile(staged, "not what was verified");
    CaptureLog log;

    RunStoredPlan({0});

    if (tampered) {
      EXPECT_TRUE(log.Contains("staged file changed since it was verified: " + staged));
      EXPECT_EQ(Live(), VersionA()) << "nothing may be replaced";
      EXPECT_TRUE(testing::FilesEndingWith(root_ + "/current", ".bak").empty());
    } else {
      EXPECT_EQ(Live(), VersionB());
    }
    EXPECT_FALSE(fs::exists(appdata_ + "/" + kProduct + "/replace.verified.json"));
  }
}

TEST_F(SignedUpdate, KeysRotateWithoutAGapInTrust) {
  WriteTree(tmp_ / "release-c", {{"bin/app.dll", "application C\n"}, {"readme.txt", "C\n"}});
  WriteTree(tmp_ / "release-d", {{"bin/app.dll", "application D\n"}, {"readme.txt", "D\n"}});
  // Built with the first key; releases signed with it.
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}));
  RunCycle({0});
  ASSERT_EQ(Live(), VersionB());
  // A build that trusts both; releases now signed with the new key only.
  ASSERT_NO_FATAL_FAILURE(PublishRelease("1.0.0.2", "release-c", {1}));
  RunCycle({0, 1}, UpdateOption::Now, kNew);
  ASSERT_EQ(ReadFile(root_ + "/current/readme.txt"), "C\n");
  // A build without the old key: a release signed with it alone is refused, the new one is not.
  ASSERT_NO_FATAL_FAILURE(PublishRelease("1.0.0.3", "release-d", {0}));
  {
    CaptureLog log;
    RunCycle({1}, UpdateOption::Now, "1.0.0.2");
    EXPECT_EQ(Refusal(log).rfind("release refused: release manifest is signed by no known key", 0),
              0u)
        << Refusal(log);
    EXPECT_EQ(ReadFile(root_ + "/current/readme.txt"), "C\n");
  }
  ASSERT_NO_FATAL_FAILURE(PublishRelease("1.0.0.3", "release-d", {1}));
  RunCycle({1}, UpdateOption::Now, "1.0.0.2");
  EXPECT_EQ(ReadFile(root_ + "/current/readme.txt"), "D\n");
}

TEST_F(SignedUpdate, SignedUpdateServedByNginx) {
  auto nginx = server::testing::NginxServer::Start(out_);
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();
  base_url_ = nginx.value->base_url();
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}));
  CaptureLog log;

  RunCycle({0});

  EXPECT_EQ(Refusal(log), "");
  EXPECT_EQ(Live(), VersionB());
  // nginx logs a request after its answer has left: the line may still be on its way.
  const testing::Awaited access = testing::WaitForFileToHold(
      nginx.value->prefix() + "/access.log", "GET /update.sig?appName=" + std::string(kProduct),
      std::chrono::seconds(10));
  EXPECT_TRUE(access.held) << access.text;
}


using Answers = std::vector<std::string>;
const Answers kBothFresh{"/update 200", "/update.sig 200"};
const Answers kBothUnchanged{"/update 304", "/update.sig 304"};

// What an idle cycle costs on the wire, the query's and the signature's requests and answers
// together, heads included.
constexpr std::int64_t kIdleCycleBudget = 1024;

TEST_F(SignedUpdate, IdleCycleIsTwo304sAndTheStoredReleaseIsCheckedAgain) {
  testing::ByteRelay relay(server_->port());
  base_url_ = relay.Url();
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}));
  RunCycle({0});
  ASSERT_EQ(Live(), VersionB());
  EXPECT_EQ(QueryAnswers(0), kBothFresh);
  for (const char* name : {"manifest.stored.json", "manifest.stored", "manifest.stored.sig"}) {
    ASSERT_TRUE(fs::exists(Stored(name))) << name;
    EXPECT_EQ(fs::status(Stored(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(ReadFile(Stored("manifest.stored")), ReadFile(Manifest()));

  relay.Reset();
  const size_t mark = Mark();
  CaptureLog log;
  RunCycle({0}, UpdateOption::Now, kNew);

  EXPECT_EQ(QueryAnswers(mark), kBothUnchanged);
  EXPECT_EQ(Refusal(log), "");
  EXPECT_TRUE(log.Contains("the update info is unchanged, the stored copy is checked again."));
  EXPECT_TRUE(log.Contains("the version is the same and has not been updated."));
  const std::vector<std::string> messages = log.messages();
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) {
                           return m.starts_with("release signature verified: key ");
                         }),
            messages.end());
  const std::int64_t wire = relay.sent() + relay.received();
  std::cout << "[ measured ] idle cycle against lxu-server: " << relay.sent() << " bytes sent, "
            << relay.received() << " received\n";
  RecordProperty("idle_cycle_bytes_lxu_server", std::to_string(wire));
  EXPECT_LE(wire, kIdleCycleBudget);
}

TEST_F(SignedUpdate, IdleCycleAgainstNginxIsTwo304s) {
  auto nginx = server::testing::NginxServer::Start(out_);
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();
  testing::ByteRelay relay(nginx.value->port());
  base_url_ = relay.Url();
  ASSERT_NO_FATAL_FAILURE(PublishBoth({0}));
  RunCycle({0});
  ASSERT_EQ(Live(), VersionB());

  relay.Reset();
  CaptureLog log;
  RunCycle({0}, UpdateOption::Now, kNew);

  EXPECT_EQ(Refusal(log), "");
  EXPECT_TRUE(log.Contains("the update info is unchanged, the stored copy is checked again."));
  EXPECT_TRUE(log.Contains("the version is the same and has not been updated."));
  const std::string access_log = nginx.value->prefix() + "/access.log";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string access = ReadFile(access_log);
  const auto count = [&access](const std::string& what) {
    size_t n = 0;
    for (size_t at = access.find(what); at != std::string::npos; at = access.find(what, at + 1)) ++n;
    return n;
  };
  while (count("\" 304 ") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    access = ReadFile(access_log);
  }
  EXPECT_EQ(count("\" 304 "), 2u) << access;
  const std::int64_t wire = relay.sent() + relay.received();
  std::cout << "[ measured ] idle cycle against nginx: " << relay.sent() << " bytes sent, "
            << relay.received() << " received\n";
  RecordProperty("idle_cycle_bytes_nginx", std::to_string(wire));
  EXPECT_LE(wire, kIdleCycleBudget);
}

// Rewrites the stored manifest's record so that it describes `body` (what someone who knows the
// format, rather than a damaged disk, would leave), and the body itself.
void RewriteStored(const std::string& record_path, const std::string& body_path,
                   const std::string& member, const std::string& body) {
  const std::string old_body = ReadFile(body_path);
  std::string record = ReadFile(record_path);
  const std::string old_sha = hash_wrapper::GetStringSha256(old_body);
  const std::string old_size = "\"size\":" + std::to_string(old_body.size());
  const size_t in = record.find("\"" + member + "\":");
  ASSERT_NE(in, std::string::npos) << record;
  const size_t sha_at = record.find(old_sha, in);
  ASSERT_NE(sha_at, std::string::npos) << record;
  record.replace(sha_at, old_sha.size(), hash_wrapper::GetStringSha256(body));
  const size_t size_at = record.find(old_size, in);
  ASSERT_NE(size_at, std::string::npos) << record;
  record.replace(size_at, old_size.size(), "\"size\":" + std::to_string(body.size()));
  WriteFile(record_path, record);
  WriteFile(body_path, body);
}

TEST_F(SignedUpdate, BuildWithoutKeysReusesTheManifestThatDecoded) {
  ASSERT_NO_FATAL_FAILURE(PublishBoth({}));
  RunCycle({});
  ASSERT_EQ(Live(), VersionB());
  EXPECT_EQ(QueryAnswers(0, 1), Answers{"/update 200"});
  EXPECT_TRUE(fs::exists(Stored("manifest.stored.json")));
  EXPECT_FALSE(fs::exists(Stored("manifest.stored.sig")));

  const size_t mark = Mark();
  CaptureLog log;
  RunCycle({}, UpdateOption::Now, kNew);
  EXPECT_EQ(QueryAnswers(mark, 1), Answers{"/update 304"});
  EXPECT_TRUE(log.Contains("the update info is unchanged, the stored copy is checked again."));
  EXPECT_TRUE(log.Contains("the version is the same and has not been updated."));

  // Damaged beyond decoding, record and all: refused like a fresh answer, dropped, asked afresh.
  RewriteStored(Stored("manifest.stored.json"), Stored("manifest.stored"), "manifest", "{");
  const size_t damaged = Mark();
  RunCycle({}, UpdateOption::Now, kNew);
  EXPECT_FALSE(fs::exists(Stored("manifest.stored.json")));
  // That cycle's answer is logged before the next mark, or it would count as the next cycle's.
  EXPECT_EQ(QueryAnswers(damaged, 1), Answers{"/update 304"});
  const size_t again = Mark();
  RunCycle({}, UpdateOption::Now, kNew);
  EXPECT_EQ(QueryAnswers(again, 1), Answers{"/update 200"});
}

// A first cycle stores the accepted release; the row then changes something, and two more cycles
// run (none installs: the host reports the offered version installed).
struct StoredRow {
  const char* name;
  std::function<void(SignedUpdate&)> publish;
  std::function<void(SignedUpdate&)> change;
  Answers second;
  // Empty: accepted. Otherwise the start of the refusal's reason.
  std::string refusal;
  Answers third;
};

class StoredManifestReuse : public SignedUpdate, public ::testing::WithParamInterface<StoredRow> {
};

TEST_P(StoredManifestReuse, EveryCheckAppliesAgainAndWhatFailsIsDropped) {
  const StoredRow& row = GetParam();
  if (row.publish) {
    ASSERT_NO_FATAL_FAILURE(row.publish(*this));
  } else {
    ASSERT_NO_FATAL_FAILURE(PublishBoth({0}));
  }
  {
    CaptureLog log;
    RunCycle({0}, UpdateOption::Now, kNew);
    ASSERT_EQ(Refusal(log), "");
    ASSERT_EQ(QueryAnswers(0), kBothFresh);
    ASSERT_TRUE(fs::exists(Stored("manifest.stored.json")));
  }
  if (row.change) {
    ASSERT_NO_FATAL_FAILURE(row.change(*this));
  }

  size_t mark = Mark();
  {
    CaptureLog log;
    RunCycle({0}, UpdateOption::Now, kNew);
    EXPECT_EQ(QueryAnswers(mark), row.second);
    const std::string refusal = Refusal(log);
    if (row.refusal.empty()) {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(log.Contains("the version is the same and has not been updated."));
    } else {
      EXPECT_EQ(refusal.rfind("release refused: " + row.refusal, 0), 0u) << refusal;
      EXPECT_FALSE(fs::exists(Stored("manifest.stored.json"))) << "a refused store is dropped";
      EXPECT_FALSE(fs::exists(Stored("manifest.stored")));
    }
  }
  mark = Mark();
  RunCycle({0}, UpdateOption::Now, kNew);
  EXPECT_EQ(QueryAnswers(mark), row.third);
  EXPECT_EQ(Live(), VersionA()) << "nothing was to be installed";
}


INSTANTIATE_TEST_SUITE_P(
    Cycles, StoredManifestReuse,
    ::testing::Values(
        StoredRow{"unchanged", {}, {}, kBothUnchanged, "", kBothUnchanged},
        // The server still answers 304: the stored manifest's own expiry refuses it.
        StoredRow{"expired_while_stored",
                  [](SignedUpdate& t) {
                    t.PublishBoth({0}, std::chrono::system_clock::now() - std::chrono::hours(24) +
                                           8s,
                                  1);
                  },
                  [](SignedUpdate& t) {
                    const std::string manifest = ReadFile(t.Manifest());
                    const size_t at = manifest.find("\"expires\":\"");
                    ASSERT_NE(at, std::string::npos);
                    // Waits for the expiry the manifest names (at most the few seconds above).
                    std::tm expiry{};
                    std::istringstream(manifest.substr(at + 11, 19)) >>
                        std::get_time(&expiry, "%Y-%m-%dT%H:%M:%S");
                    const auto until = std::chrono::system_clock::from_time_t(timegm(&expiry)) + 2s;
                    ASSERT_LT(until - std::chrono::system_clock::now(), 15s);
                    std::this_thread::sleep_until(until);
                  },
                  kBothUnchanged, "release manifest expired at ", kBothFresh},
        // Damaged on disk: dropped before the query, which asks for the whole answer.
        StoredRow{"body_damaged", {},
                  [](SignedUpdate& t) {
                    EditFile(t.Stored("manifest.stored"), "\"readme.txt\"", "\"readme.txu\"");
                  },
                  kBothFresh, "", kBothUnchanged},
        // Edited together with its record: the signature check refuses it.
        StoredRow{"manifest_edited_with_its_record", {},
                  [](SignedUpdate& t) {
                    std::string body = ReadFile(t.Stored("manifest.stored"));
                    const size_t at = body.find("\"readme.txt\"");
                    ASSERT_NE(at, std::string::npos);
                    body.replace(at, 12, "\"readme.txu\"");
                    RewriteStored(t.Stored("manifest.stored.json"), t.Stored("manifest.stored"),
                                  "manifest", body);
                  },
                  kBothUnchanged, "release signature does not verify", kBothFresh},
        StoredRow{"signature_edited_with_its_record", {},
                  [](SignedUpdate& t) {
                    std::string body = ReadFile(t.Stored("manifest.stored.sig"));
                    const size_t at = body.find("\"sig\":\"");
                    ASSERT_NE(at, std::string::npos);
                    body[at + 8] = body[at + 8] == 'A' ? 'B' : 'A';
                    RewriteStored(t.Stored("manifest.stored.json"), t.Stored("manifest.stored.sig"),
                                  "signatures", body);
                  },
                  kBothUnchanged, "release signature does not verify", kBothFresh},
        // The same manifest signed again: the new signature document is fetched and stored.
        StoredRow{"signed_again", {}, [](SignedUpdate& t) { t.Resign(); },
                  Answers{"/update 304", "/update.sig 200"}, "", kBothUnchanged},
        // Validators belong to the address they came from.
        StoredRow{"address_changed", {},
                  [](SignedUpdate& t) {
                    t.base_url_ = "http://localhost:" + std::to_string(t.server_->port());
                  },
                  kBothFresh, "", kBothUnchanged}),
    [](const ::testing::TestParamInfo<StoredRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lxu
