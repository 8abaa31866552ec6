// Whole update cycles in a temporary installation, against packages and a manifest served over
// HTTP on loopback and the reference host on a loopback TCP port.
#include "update/update.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "host/host_server.h"
#include "platform/file_ops.h"
#include "platform/private_dir.h"
#include "support/capture_log.h"
#include "support/delta_maker.h"
#include "support/package_server.h"
#include "support/symlinks.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "update/common/file_system_for_test.h"
#include "update/staging_layout.h"
#include "update/update_zip.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::FileEntry;
using testing::JoinNative;
using testing::JsonPathText;
using testing::LogLine;
using testing::ModeAsSeen;
using testing::PackageServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::ZipEntry;

// The version each manifest built here offers. The paths of the entries also begin with it, and a
// copy of a file found under this name in the installation root can serve as the origin of a copy
// record.
constexpr char kOffered[] = "1.0.0.2";
constexpr char kInstalled[] = "1.0.0.1";

// A path that cannot be examined keeps these defaults, so its mode 0 and time 0 fail the
// comparisons with expected bits and times without a separate check for existence.
struct FileInfo {
  bool exists = false;
  std::intptr_t mode = 0;
  std::time_t mtime = 0;
};

// Reads the entry itself and not what a link points to. The mask drops the file type and keeps the
// twelve permission bits: a regular file with st_mode 0100750 is reported as 0750.
FileInfo Examine(const std::string& path) {
#ifndef _WIN32
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::intptr_t>(st.st_mode & 07777), st.st_mtime};
#else
  // No links here: the entry's own bits and time.
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return {};
  // The file clock ticks finer than a second, while the expected times are whole seconds, so the
  // time is rounded down before it is compared.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  return {true, testing::ModeOf(path), static_cast<std::time_t>(seconds.count())};
#endif
}

// What the reference host was asked, and how it answers.
struct HostState {
  // Guards the fields below while the callbacks and the test's thread both use them. Record and
  // Calls lock it themselves and it is not recursive, so neither may be called by code that
  // already holds it.
  std::mutex mu;
  // Signalled by Record for each new call, and by the overlap test when it clears hold_can_update.
  // Both waits on it use a predicate, so a wake-up meant for the other one does no harm.
  std::condition_variable changed;
  std::string version = kInstalled;
  // By default the host puts the update off, so a plain cycle ends with staged files and a stored
  // plan. Tests that want the files replaced must set Now.
  UpdateOption can_update = UpdateOption::Skip;
  UpdateOption store_update = UpdateOption::Now;
  // While set, CanUpdate waits until it is cleared (or 10 seconds pass).
  bool hold_can_update = false;
  // Run when CanUpdate is asked, before it answers.
  std::function<void()> on_can_update;
  // The methods asked, in order. Progress is deliberately absent: it goes to its own list, because
  // one replacement sends several and exact comparisons of this list would then depend on the
  // number of records.
  std::vector<std::string> calls;
  std::vector<UpdateRequest> requests;
  std::vector<ProgressRequest> progress;

  // Adds the call before its callback does any work, so a test waiting on `changed` sees that the
  // host was asked even while the answer is still held back.
  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Returns a copy, so a test can compare the list without keeping the lock that the callbacks
  // need.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// What holds both guessable staging names for good: another user's folders (root hands them to
// 65534, nobody), links, or plain files (possible everywhere).
enum class Holder { kOtherUsersFolders, kLinks, kFiles };

// Joins a real engine to a loopback host, a package server and a temporary installation. Dropping
// engine_ and calling Engine() again stands for a new process: what lives only in the engine is
// lost, while the stored plan, the staged files and the packages stay on disk.
class Cycle : public ::testing::Test {
 protected:
  Cycle() {
    fs::create_directories(root_ + "/current");
    fs::create_directories(appdata_ + "/Prod");
    host::HostCallbacks callbacks;
    callbacks.get_version = [this] {
      host_state_.Record("GetVersion");
      // Record has released the lock by now. Taking it before that call would deadlock.
      std::lock_guard lock(host_state_.mu);
      return host_state_.version;
    };
    callbacks.can_update = [this](const UpdateRequest& request) {
      host_state_.Record("CanUpdate");
      // A unique_lock, because the wait below has to release the mutex while it sleeps. The
      // on_can_update hook runs with the mutex held, so it must not use Record or Calls.
      std::unique_lock lock(host_state_.mu);
      if (host_state_.on_can_update) host_state_.on_can_update();
      host_state_.requests.push_back(request);
      // Returns at once unless hold_can_update is set. After 10 seconds it goes on and answers
      // anyway, so a test that never clears the flag fails instead of hanging.
      host_state_.changed.wait_for(lock, 10s, [&] { return !host_state_.hold_can_update; });
      return host_state_.can_update;
    };
    callbacks.store_update = [this](const UpdateRequest& request) {
      host_state_.Record("StoreUpdate");
      std::lock_guard lock(host_state_.mu);
      host_state_.requests.push_back(request);
      return host_state_.store_update;
    };
    callbacks.progress = [this](const ProgressRequest& request) {
      std::lock_guard lock(host_state_.mu);
      host_state_.progress.push_back(request);
    };
    callbacks.completed = [this] { host_state_.Record("Completed"); };
    // Port "0" lets the system pick a free port, so test processes running side by side do not
    // collide. The address is known only once the server has started, which is why IpcContract is
    // filled from contract() further down.
    auto started = host::HostServer::Start({host::Transport::kTcp, "0"}, std::move(callbacks));
    // A constructor cannot use the ASSERT macros, as they return a value-less statement from the
    // function. The exception makes the test fail before its body runs.
    if (!started.ok()) throw std::runtime_error(started.err.ToString());
    host_ = std::move(started.value);

    settings_.ExecuteDir = root_;
    settings_.Product = "Prod";
    settings_.UpdateUrl = server_.Url("/update");
    // "1" makes the engine log "startup is true" and ask the host before replacing files. Tests of
    // a run without a host set it to the empty string.
    settings_.Startup = "1";
    settings_.IpcProtocol = 0;
    settings_.IpcContract = host_->contract();
  }
  ~Cycle() override {
    // The engine goes first, while the host can still answer: a scheduled cycle may be running,
    // and its calls would otherwise meet a stopped server.
    engine_.reset();
    host_->Stop();
  }

  // Builds the engine on first use, so a test can adjust settings_, schedule_ and delta_options_
  // beforehand. The last two are read just here: a later change to them counts only after
  // engine_.reset() and another call. Construction takes no lock, so the first call must not race
  // with another thread.
  UpdateEngine& Engine() {
    if (!engine_) {
      // Replaces the calls of an earlier engine. This is sound only because engine_ is null at
      // this point: an engine is given *calls_ by reference.
      calls_ =
          std::make_unique<HostCalls>(IpcEndpoint{settings_.IpcProtocol, settings_.IpcContract});
      EngineOptions options;
      options.tempBase = temp_;
      options.appData = AppDataFolder(appdata_);
      options.barrier = &barrier_;
      options.schedule = schedule_;
      options.schedulerUnit = 10ms;
      options.deltas = delta_options_;
      engine_ = std::make_unique<UpdateEngine>(settings_, *calls_, options);
    }
    return *engine_;
  }

  // Publishes the manifest at the address that UpdateUrl names. Tests with several cases call it
  // once per case, before the cycle that is to read it.
  void ServeManifest(const std::vector<UpdateFile>& files, std::intptr_t force = 0) {
    UpdateInfo info;
    info.ProductName = "Prod";
    info.Version = kOffered;
    info.ForceUpdate = force;
    info.Files = files;
    server_.Serve("/update", Serialize(info).value);
  }

  // The usual installation and manifest: a changed file, a current one, a new one in a new
  // folder, and one whose copy in the offered version's folder matches (a copy record).
  struct Offer {
    // One entry for each way planning can go. Of the four, `changed` and `fresh` need a package,
    // `copied` gives a copy record and `same` gives nothing, so the cycle logs 4 files, fetches 2
    // packages and stores 3 records.
    UpdateFile changed, same, fresh, copied;
  };
  Offer StandardOffer() {
    WriteFile(root_ + "/current/changed.dll", "old changed");
    WriteFile(root_ + "/current/same.dll", "same");
    WriteFile(root_ + "/current/copied.dll", "copy me");
    // This copy in the offered version's folder is what sets copied.dll apart from same.dll. Both
    // live files are already current, but only the one with a matching copy here gets a record.
    WriteFile(root_ + "/1.0.0.2/copied.dll", "copy me");
    Offer offer;
    // The entry carries full Unix mode bits, a regular file with 0750, and the staged file is
    // expected to have those permissions.
    ZipEntry changed = testing::UnixEntry("changed.dll", "new changed", 0100750);
    // Both entry times are even numbers of seconds, so they survive even the two-second step of a
    // plain DOS timestamp.
    changed.mtime = 1600000000;
    offer.changed = server_.AddPackage(kOffered, "1.0.0.2", "changed.dll", "new changed", {changed},
                                       "changed.zip");
    ZipEntry fresh = testing::DosEntry("fresh.dll", "brand new", ZIP_OPSYS_DOS, 0x01);  // read-only
    fresh.mtime = 1600000100;
    offer.fresh = server_.AddPackage(kOffered, "1.0.0.2/plugins", "fresh.dll", "brand new", {fresh},
                                     "fresh.zip");
    offer.same = EntryWithoutPackage("1.0.0.2", "same.dll", "same");
    offer.copied = EntryWithoutPackage("1.0.0.2", "copied.dll", "copy me");
    ServeManifest({offer.changed, offer.same, offer.fresh, offer.copied});
    return offer;
  }

  // Describes a file whose package must never be asked for. The server has nothing at the address,
  // "0" is no MD5 of any package, and the address starts with "/packages/", so a request made by
  // mistake still shows up in PackageRequests.
  UpdateFile EntryWithoutPackage(const std::string& path, const std::string& name,
                                 const std::string& content) {
    UpdateFile file;
    file.Name = name;
    file.Path = path;
    file.MD5 = hash_wrapper::GetStringMd5(content);
    file.ZipName = name + ".zip";
    file.ZipUrl = server_.Url("/packages/never/" + name + ".zip");
    file.ZipSize = 1;
    file.ZipMd5 = "0";
    return file;
  }

  // Counts over the whole life of the server, and retries count too. Tests that run several cycles
  // therefore compare with a number taken before the cycle. Requests for deltas have another
  // prefix and are left out.
  int PackageRequests() const {
    int n = 0;
    for (const auto& p : server_.paths()) n += p.starts_with("/packages/") ? 1 : 0;
    return n;
  }

  // The log lines of `log` that are the cycle's own decision points, in order.
  static std::vector<std::string> CycleLines(const CaptureLog& log) {
    // Matching by prefix lets lines with paths, versions and counts through. A message that
    // matches no prefix is dropped without notice, so a new decision line must be added here
    // before an exact list can expect it. Lines such as "start unzipping" are not listed and have
    // to be looked up in the log itself.
    static const std::vector<std::string> kPrefixes = {
        "update execute begin...",
        "temporary directory for downloading files: ",
        "get update download temporary",
        "get version error: ",
        "parsing data: ",
        "skip version: ",
        "the version is the same",
        "the installed version",
        "backup begin,move ",
        "backup end.",
        "trying to download for the ",
        "trying to download break.",
        "remote file download fail.",
        "download file complete.",
        "attempts to unzip the file",
        "extractor response",
        "rollback begin...",
        "rollback end...",
        "extract zip file complete.",
        "startup is ",
        "can update error: ",
        "store update request start",
        "can update request start",
        "user choose next time update.",
        "entry local file replace",
        "update complete,notify client.",
        "update execute end...",
        "updates in progress.",
    };
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
      for (const auto& prefix : kPrefixes) {
        if (m.starts_with(prefix)) {
          out.push_back(m);
          break;
        }
      }
    }
    return out;
  }

  // Stands first because the paths below are built from it when the fixture is constructed.
  // Members are destroyed in reverse order, so the folder is also removed last, after the engine
  // and the servers that use it.
  TempDir dir_;
  std::string root_ = dir_ / "app";
  std::string temp_ = dir_ / "tmp";
  // The shared staging name, which a cycle tries first. When another user holds it, staging moves
  // to the same name with the user's tag appended, and when that is taken too, to a random one.
  std::string staging_ = dir_ / "tmp/LxUpdateTemp";
  std::string appdata_ = dir_ / "appdata";
  std::string plan_file_ = dir_ / "appdata/Prod/replace.json";
  std::string schedule_ = "@every 3m";
  // Fixes the process umask, so the modes checked below, such as 0644 for the plan file, do not
  // depend on the shell that started the tests.
  testing::ScopedUmask umask_{022};
  PackageServer server_;
  // Declared before host_, whose callbacks use it through `this`, so it outlives the server.
  HostState host_state_;
  std::unique_ptr<host::HostServer> host_;
  Settings settings_;
  ExitBarrier barrier_;
  // Must stay above engine_, which holds a reference to what this points to: the engine is then
  // destroyed first.
  std::unique_ptr<HostCalls> calls_;
  std::unique_ptr<UpdateEngine> engine_;
  DeltaOptions delta_options_;

  bool StartWithBothStagingNamesHeld(Holder holder, UpdateOption answer, std::string& left_out);
};

// Follows a whole cycle to the answer Skip: packages fetched, live folder copied, files staged
// beside their targets and the plan written, with no live file replaced. The same engine then runs
// a second cycle, which must leave all of that as it is.
TEST_F(Cycle, HostSaysSkipStagesFilesAndStoresThePlan) {
  const Offer offer = StandardOffer();
  CaptureLog log;
  Engine().doUpdate();

  // Only the packages of the changed and the new file were fetched, each once, and proven.
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/changed.zip"), 1);
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/fresh.zip"), 1);
  EXPECT_EQ(PackageRequests(), 2);
  // The packages stay in the staging folder after a Skip, so a later process can use them again
  // without fetching.
  EXPECT_EQ(hash_wrapper::GetFileMD5(staging_ + "/1.0.0.2/changed.zip"), offer.changed.ZipMd5);
  EXPECT_EQ(hash_wrapper::GetFileMD5(staging_ + "/1.0.0.2/plugins/fresh.zip"), offer.fresh.ZipMd5);

  // Staged beside their targets, with the entries' modes and times; the live files are untouched.
  const FileInfo changed = Examine(root_ + "/current/changed.dll.temp");
  EXPECT_EQ(changed.mode, ModeAsSeen(0750));
  EXPECT_EQ(changed.mtime, 1600000000);
  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll.temp"), "new changed");
  const FileInfo fresh = Examine(root_ + "/current/plugins/fresh.dll.temp");
  EXPECT_EQ(fresh.mode, ModeAsSeen(0444));
  EXPECT_EQ(fresh.mtime, 1600000100);
  EXPECT_EQ(ReadFile(root_ + "/current/plugins/fresh.dll.temp"), "brand new");
  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll"), "old changed");
  // The folder for the new file exists by now because its staged copy lies in it, but the file
  // itself must not appear before the plan is applied.
  EXPECT_FALSE(fs::exists(root_ + "/current/plugins/fresh.dll"));
  // The live folder was copied to the installed version's folder first.
  EXPECT_EQ(ReadFile(root_ + "/1.0.0.1/changed.dll"), "old changed");
  EXPECT_EQ(ReadFile(root_ + "/1.0.0.1/same.dll"), "same");

  // The copy record's paths come from the platform's joins, the staged files' from "/" joins.
  const std::string expected_plan =
      R"({"UpdateVersion":"1.0.0.2","FileCommandQueue":[)"
      R"({"OriginPath":")" +
      JsonPathText(JoinNative(root_, "1.0.0.2/copied.dll")) + R"(","DestinationPath":")" +
      JsonPathText(JoinNative(root_, "current/copied.dll")) + R"(","Operate":1,"FileHash":")" +
      offer.copied.MD5 +
      R"(","TryCount":0},)"
      R"({"OriginPath":")" +
      JsonPathText(root_) + R"(/current/changed.dll.temp","DestinationPath":")" +
      JsonPathText(root_) + R"(/current/changed.dll","Operate":0,"FileHash":")" +
      offer.changed.MD5 +
      R"(","TryCount":0},)"
      R"({"OriginPath":")" +
      JsonPathText(root_) + R"(/current/plugins/fresh.dll.temp","DestinationPath":")" +
      JsonPathText(root_) + R"(/current/plugins/fresh.dll","Operate":0,"FileHash":")" +
      offer.fresh.MD5 + R"(","TryCount":0}]})";
  // Compared byte for byte, so the order of keys and of records counts. The copy record comes
  // first with Operate 1, then the two moves of ".temp" files with Operate 0. same.dll has no
  // record.
  EXPECT_EQ(ReadFile(plan_file_), expected_plan);
  EXPECT_EQ(Examine(plan_file_).mode, ModeAsSeen(0644));

  // "Completed" is missing because nothing was replaced yet. It is sent by the run that applies
  // the plan.
  EXPECT_EQ(host_state_.Calls(), (std::vector<std::string>{"GetVersion", "CanUpdate"}));
  ASSERT_EQ(host_state_.requests.size(), 1u);
  EXPECT_EQ(host_state_.requests[0].Version, kOffered);
  EXPECT_FALSE(host_state_.requests[0].Force);
  // The answer Skip is remembered in the engine, and this is what makes the second cycle below
  // stop at "skip version".
  EXPECT_EQ(Engine().pendingSkipVersion(), kOffered);
  EXPECT_FALSE(Engine().updateInProgress());

  const std::vector<std::string> lines = CycleLines(log);
  // The manifest's count is 4 while only 2 files need extracting. The first download round proves
  // both packages, so the loop breaks without a second round, and one unpacking attempt is enough.
  const std::vector<std::string> expected = {
      "update execute begin...",
      "temporary directory for downloading files: " + staging_,
      "parsing data: update info, product:Prod, version:1.0.0.2, file count:4",
      "backup begin,move " + root_ + "/current to " + root_ + "/1.0.0.1",
      "backup end.",
      "trying to download for the 1th time start",
      "trying to download for the 1th time completed.",
      "trying to download break.",
      "download file complete. need extract file count 2",
      "attempts to unzip the file, current number of attempts: 1, maximum number of attempts: 3",
      "extract zip file complete.",
      "startup is true",
      "can update request start",
      "user choose next time update.",
      "update execute end...",
  };
  EXPECT_EQ(lines, expected);

  // A second cycle of the same process passes over the version; nothing more is fetched.
  log.Clear();
  // No reset before this call: the version to skip is kept in the engine's memory, and a new
  // engine would run through the whole cycle and ask the host again.
  Engine().doUpdate();
  EXPECT_EQ(CycleLines(log),
            (std::vector<std::string>{
                "update execute begin...", "temporary directory for downloading files: " + staging_,
                "parsing data: update info, product:Prod, version:1.0.0.2, file count:4",
                "skip version: 1.0.0.2", "update execute end..."}));
  EXPECT_EQ(PackageRequests(), 2);
  EXPECT_EQ(server_.Requests("/update"), 2);
  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll.temp"), "new changed");
  EXPECT_EQ(ReadFile(plan_file_), expected_plan);
}

// The second engine learns of the update only from disk: the plan file and the staged ".temp"
// files that the first one left. Both must be gone after the plan has been applied.
TEST_F(Cycle, StoredPlanIsAppliedByALaterRun) {
  StandardOffer();
  Engine().doUpdate();  // the host answers Skip: the plan is stored
  ASSERT_TRUE(fs::exists(plan_file_));
  ASSERT_EQ(ReadFile(root_ + "/current/changed.dll"), "old changed");

  // A later process started with -handle 1.
  engine_.reset();
  settings_.Handle = 1;
  CaptureLog log;
  Engine().Extract();
  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll"), "new changed");
  EXPECT_EQ(ReadFile(root_ + "/current/plugins/fresh.dll"), "brand new");
  EXPECT_FALSE(fs::exists(root_ + "/current/changed.dll.temp"));
  EXPECT_FALSE(fs::exists(plan_file_));
  EXPECT_TRUE(log.Contains("entry local file replace,FileCommandQueue length 3"));
  EXPECT_EQ(host_state_.Calls().back(), "Completed");
}

// The answer Now and the lack of a host lead to the same files. They differ in what the host is
// asked and told, which is checked separately at the end of each pass.
TEST_F(Cycle, HostSaysNowOrNoHostReplacesTheFiles) {
  for (const bool with_host : {true, false}) {
    SCOPED_TRACE(with_host ? "host answers Now" : "no host");
    engine_.reset();
    // The first pass has replaced the live files, so the installation is rebuilt. Otherwise the
    // second pass would find everything current and have nothing to replace.
    testing::RemoveTree(root_);
    testing::RemoveTree(temp_);
    fs::create_directories(root_ + "/current");
    {
      // The lock is held for this block only. Kept until doUpdate, it would block the host's
      // callbacks and with them the cycle.
      std::lock_guard lock(host_state_.mu);
      host_state_.calls.clear();
      host_state_.progress.clear();
      host_state_.can_update = UpdateOption::Now;
    }
    settings_.Startup = with_host ? "1" : "";
    // Not even valid JSON: a run that replaces the files at once must not depend on an earlier
    // plan, but has to delete it afterwards.
    WriteFile(plan_file_, "an older plan");
    const Offer offer = StandardOffer();
    CaptureLog log;
    Engine().doUpdate();

    EXPECT_EQ(ReadFile(root_ + "/current/changed.dll"), "new changed");
    EXPECT_EQ(ReadFile(root_ + "/current/plugins/fresh.dll"), "brand new");
    EXPECT_EQ(ReadFile(root_ + "/current/copied.dll"), "copy me");
    // A successful run leaves its backups in place. They go at the next normal start, which
    // another test here checks through Execute.
    EXPECT_EQ(ReadFile(root_ + "/current/changed.dll.bak"), "old changed");
    EXPECT_FALSE(fs::exists(root_ + "/current/changed.dll.temp"));
    EXPECT_FALSE(fs::exists(staging_));    // removed after the successful run
    EXPECT_FALSE(fs::exists(plan_file_));  // and any stored plan with it
    EXPECT_EQ(Engine().commandJournal().size(),
              5u);  // copy (backup, create), changed (both), fresh (create)
    if (with_host) {
      EXPECT_EQ(host_state_.Calls(),
                (std::vector<std::string>{"GetVersion", "CanUpdate", "Completed"}));
      std::lock_guard lock(host_state_.mu);
      // Three records give six progress calls. The first names copied.dll, since the copy record
      // leads the plan, and carries the number of records as Total.
      ASSERT_EQ(host_state_.progress.size(), 6u);
      EXPECT_EQ(host_state_.progress[0].FileName, JoinNative(root_, "current/copied.dll"));
      EXPECT_EQ(host_state_.progress[0].Total, 3);
    } else {
      // The installed version is asked for even without a host to start, but neither permission
      // nor completion is sent.
      EXPECT_EQ(host_state_.Calls(), (std::vector<std::string>{"GetVersion"}));
      EXPECT_FALSE(log.Contains("can update request start"));
      EXPECT_TRUE(log.Contains("startup is false"));
    }
    EXPECT_EQ(CycleLines(log).back(), "update execute end...");
  }
}

TEST_F(Cycle, PackageAlwaysNotFound) {
  WriteFile(root_ + "/current/a.dll", "old");
  UpdateFile file = server_.AddFile(kOffered, "1.0.0.2", "a.dll", "new");
  // Points the entry at a path the server does not have, while its size and MD5 remain those of a
  // real package. Only the fetch can fail.
  file.ZipUrl = server_.Url("/packages/gone.zip");
  ServeManifest({file});
  CaptureLog log;
  Engine().doUpdate();
  EXPECT_EQ(server_.Requests("/packages/gone.zip"), 3);
  const std::vector<std::string> lines = CycleLines(log);
  // Nine lines: a start and a completed line for each of three rounds, then the break, the failure
  // and the end. "completed" marks the end of a round and not its success, since every request
  // here was answered with not found.
  const std::vector<std::string> tail(lines.end() - 9, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "trying to download for the 1th time start",
                      "trying to download for the 1th time completed.",
                      "trying to download for the 2th time start",
                      "trying to download for the 2th time completed.",
                      "trying to download for the 3th time start",
                      "trying to download for the 3th time completed.", "trying to download break.",
                      "remote file download fail.", "update execute end..."}));
  EXPECT_FALSE(fs::exists(staging_ + "/1.0.0.2/a.dll.zip"));
  EXPECT_FALSE(fs::exists(root_ + "/current/a.dll.temp"));
  EXPECT_FALSE(fs::exists(plan_file_));
  // The host is not asked for permission when there is nothing ready to install.
  EXPECT_EQ(host_state_.Calls(), (std::vector<std::string>{"GetVersion"}));
}

// Packages proven while later ones download are unpacked at once; when the download then fails,
// that is taken back: nothing unpacked is left, a deferred plan's staged file is untouched and no
// folder is made, as when unpacking waits for the whole download.
TEST_F(Cycle, FailedDownloadTakesBackWhatWasUnpackedAhead) {
  if (DefaultUnpackWorkers() < 2) GTEST_SKIP() << "one core: nothing is unpacked ahead";
  WriteFile(root_ + "/current/a.dll", "old a");
  WriteFile(root_ + "/current/b.dll", "old b");
  // Stands for a file that an earlier, deferred plan still needs. Unpacking b's package ahead of
  // time must not write over it while the download can still fail.
  WriteFile(root_ + "/current/b.dll.temp", "b staged for a deferred plan");
  WriteFile(root_ + "/current/c.dll", "old c");
  const UpdateFile a = server_.AddFile(kOffered, "1.0.0.2", "a.dll", "new a");
  const UpdateFile b = server_.AddFile(kOffered, "1.0.0.2", "b.dll", "new b");
  const UpdateFile fresh = server_.AddFile(kOffered, "1.0.0.2/plugins", "fresh.dll", "brand new");
  UpdateFile c = server_.AddFile(kOffered, "1.0.0.2", "c.dll", "new c");
  c.ZipMd5 = hash_wrapper::GetStringMd5("another package");  // never proven
  // c's package is answered once a's staged file is there (or after 10 s).
  std::atomic<bool> unpackedAhead{false};
  server_.BeforeAnswer("/packages/1.0.0.2/c.dll.zip", [&] {
    // Waits at most 1000 times 10 ms. The package is requested in three rounds, but once the
    // staged file has been seen the flag stays set, so the later rounds are answered without
    // waiting.
    for (int i = 0; i < 1000 && !unpackedAhead; ++i) {
      unpackedAhead = fs::exists(root_ + "/current/a.dll.temp");
      if (!unpackedAhead) std::this_thread::sleep_for(10ms);
    }
  });
  ServeManifest({a, b, fresh, c});
  CaptureLog log;
  Engine().doUpdate();
  EXPECT_TRUE(unpackedAhead) << "a's package was not unpacked while c's was downloading";
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/c.dll.zip"), 3);
  const std::vector<std::string> lines = CycleLines(log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"trying to download break.", "remote file download fail.",
                                      "update execute end..."}));
  // Unpacking ahead must leave no trace in the log either: these lines may appear only when the
  // download as a whole has succeeded.
  for (const LogLine& line : log.lines()) EXPECT_FALSE(line.msg.starts_with("start unzipping"));
  EXPECT_FALSE(fs::exists(root_ + "/current/a.dll.temp"));
  EXPECT_EQ(ReadFile(root_ + "/current/b.dll.temp"), "b staged for a deferred plan");
  EXPECT_FALSE(fs::exists(root_ + "/current/plugins"));
  EXPECT_EQ(ReadFile(root_ + "/current/a.dll"), "old a");
}

// A package already in the staging folder is used again only when it proves to be the one the
// manifest names. Here one does and the other does not, within the same cycle.
TEST_F(Cycle, StagedPackagesAreReusedOrReplaced) {
  WriteFile(root_ + "/current/a.dll", "old a");
  WriteFile(root_ + "/current/b.dll", "old b");
  const UpdateFile a = server_.AddFile(kOffered, "1.0.0.2", "a.dll", "new a");
  const UpdateFile b = server_.AddFile(kOffered, "1.0.0.2", "b.dll", "new b");
  ServeManifest({a, b});
  // Left by an earlier cycle: a's package proven, b's of the wrong size.
  WriteFile(staging_ + "/1.0.0.2/a.dll.zip", server_.Body("/packages/1.0.0.2/a.dll.zip"));
  // Differs from the declared package in size, so the file must be fetched again and replaced, not
  // kept because something of that name exists.
  WriteFile(staging_ + "/1.0.0.2/b.dll.zip", "short");
  CaptureLog log;
  Engine().doUpdate();
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/a.dll.zip"), 0);
  EXPECT_EQ(server_.Requests("/packages/1.0.0.2/b.dll.zip"), 1);
  EXPECT_TRUE(log.Contains("the file [" + staging_layout::DownloadPackage(staging_, a) +
                           "] does not need to be downloaded again."));
  EXPECT_EQ(hash_wrapper::GetFileMD5(staging_ + "/1.0.0.2/b.dll.zip"), b.ZipMd5);
  EXPECT_EQ(ReadFile(root_ + "/current/a.dll.temp"), "new a");
  EXPECT_EQ(ReadFile(root_ + "/current/b.dll.temp"), "new b");
}

TEST_F(Cycle, PackageNamingAnotherFileFailsExtraction) {
  WriteFile(root_ + "/current/a.dll", "old");
  // The package is served as declared and so passes the download checks, but the entry inside has
  // a name the manifest does not expect. The failure therefore comes from unpacking alone.
  const UpdateFile file = server_.AddPackage(kOffered, "1.0.0.2", "a.dll", "new",
                                             {FileEntry("renamed.dll", "new")}, "a.zip");
  ServeManifest({file});
  CaptureLog log;
  Engine().doUpdate();
  const std::vector<std::string> lines = CycleLines(log);
  // Seven lines: three attempts, the failure, the two rollback lines and the end. The rollback
  // runs although no live file was replaced yet.
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"attempts to unzip the file, current number of "
                                            "attempts: 1, maximum number of attempts: 3",
                                            "attempts to unzip the file, current number of "
                                            "attempts: 2, maximum number of attempts: 3",
                                            "attempts to unzip the file, current number of "
                                            "attempts: 3, maximum number of attempts: 3",
                                            "extractor response fail.", "rollback begin...",
                                            "rollback end...", "update execute end..."}));
  EXPECT_EQ(ReadFile(root_ + "/current/a.dll"), "old");
  EXPECT_EQ(host_state_.Calls(), (std::vector<std::string>{"GetVersion"}));
  EXPECT_FALSE(fs::exists(plan_file_));
}

TEST_F(Cycle, PathClimbingOutWritesNothingOutside) {
  WriteFile(root_ + "/current/a.dll", "old");
  UpdateFile file = server_.AddFile(kOffered, "1.0.0.2/../../../escape", "a.dll", "new");
  ServeManifest({file});
  CaptureLog log;
  Engine().doUpdate();
  EXPECT_TRUE(log.Contains("remote file download fail."));
  // The entry is refused before its package is requested, not when the file is about to be
  // written.
  EXPECT_EQ(PackageRequests(), 0);
  // Nothing but what the test made, the installation and the staging folder.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    const std::string p = entry.path().string();
    EXPECT_TRUE(p.starts_with(root_) || p.starts_with(temp_) || p.starts_with(appdata_)) << p;
    EXPECT_FALSE(p.ends_with(".temp") || p.ends_with(".zip")) << p;
  }
}

TEST_F(Cycle, NothingIsDownloadedWhen) {
  // One way for a cycle to end before any download. last_decision is the final decision line
  // before "update execute end...", and pending_skip is the version the engine remembers as put
  // off afterwards.
  struct Case {
    std::string name;
    std::function<void(Settings&, HostState&)> setup;
    bool execute;  // Execute rather than one doUpdate
    std::vector<std::string> host_calls;
    std::string last_decision;
    std::string pending_skip;
  };
  const std::vector<Case> cases = {
      {"the installed version is the offered one",
       [](Settings&, HostState& h) { h.version = kOffered; },
       false,
       {"GetVersion"},
       "the version is the same and has not been updated.",
       ""},
      {"the offered version is to be skipped",
       [](Settings& s, HostState&) { s.SkipVersion = kOffered; },
       true,
       {"GetVersion"},
       "skip version: 1.0.0.2",
       kOffered},
      {"app-store mode, host answers Skip",
       [](Settings& s, HostState& h) {
         // In app-store mode the host is asked through StoreUpdate and never through CanUpdate.
         // Whatever it answers, this cycle downloads nothing; the answer only decides whether the
         // version is remembered as skipped.
         s.AppStore = true;
         h.store_update = UpdateOption::Skip;
       },
       false,
       {"GetVersion", "StoreUpdate"},
       "user choose next time update.",
       kOffered},
      {"app-store mode, host answers Now",
       [](Settings& s, HostState&) { s.AppStore = true; },
       false,
       {"GetVersion", "StoreUpdate"},
       "store update request start",
       ""},
      {"app-store mode without a host",
       [](Settings& s, HostState&) {
         // With no host to ask, the cycle ends right after reading the manifest, so the parsing
         // line is the last decision in the log.
         s.AppStore = true;
         s.Startup = "";
       },
       false,
       {"GetVersion"},
       "parsing data: update info, product:Prod, version:1.0.0.2, file count:4",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's engine before the settings change, then puts back each value that
    // some case alters, so the cases do not depend on their order.
    engine_.reset();
    settings_.SkipVersion.clear();
    settings_.AppStore = false;
    settings_.Startup = "1";
    {
      std::lock_guard lock(host_state_.mu);
      host_state_.calls.clear();
      host_state_.version = kInstalled;
      host_state_.store_update = UpdateOption::Now;
    }
    testing::RemoveTree(root_);
    StandardOffer();
    WriteFile(root_ + "/current/old.dll.bak", "backup of a finished run");
    // Runs after the defaults and the standard files are in place and before Engine() builds the
    // new engine, so that engine starts with the case's settings.
    c.setup(settings_, host_state_);
    const int requests_before = PackageRequests();
    CaptureLog log;
    if (c.execute) {
      Engine().Execute();
      EXPECT_FALSE(fs::exists(root_ + "/current/old.dll.bak"));  // normal start clears old backups
    } else {
      Engine().doUpdate();
    }
    EXPECT_EQ(PackageRequests(), requests_before);
    EXPECT_EQ(host_state_.Calls(), c.host_calls);
    const std::vector<std::string> lines = CycleLines(log);
    ASSERT_GE(lines.size(), 2u);
    // The last line is the end of the cycle, so the decision that stopped it is the one before.
    // The size check above keeps this index in range.
    EXPECT_EQ(lines[lines.size() - 2], c.last_decision);
    EXPECT_EQ(lines.back(), "update execute end...");
    EXPECT_FALSE(fs::exists(root_ + "/1.0.0.1"));  // nothing copied either
    EXPECT_FALSE(fs::exists(root_ + "/current/changed.dll.temp"));
    EXPECT_EQ(Engine().pendingSkipVersion(), c.pending_skip);
    // The record already carries the offered version, although the cycle stopped before planning
    // any file.
    EXPECT_EQ(Engine().currentRecord().UpdateVersion, kOffered);
  }
  // Method 5, StoreUpdateNotify, carried the offered version.
  std::lock_guard lock(host_state_.mu);
  // This list is not cleared between the cases. The last case asks the host nothing, so the newest
  // request is that of the app-store case answered with Now.
  ASSERT_FALSE(host_state_.requests.empty());
  EXPECT_EQ(host_state_.requests.back().Version, kOffered);
}

TEST_F(Cycle, StagingFolderOfAnotherUserIsPassedBy) {
#ifdef _WIN32
  GTEST_SKIP() << "handing a folder to another user needs a second account and a privilege";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  // Another user of the machine updated first and so holds the shared name.
  fs::create_directories(staging_);
  // Only the owner changes: a group of -1 tells chown to leave the group alone.
  ASSERT_EQ(::chown(staging_.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  // The second name tried: the shared one followed by the user's numeric id.
  const std::string own = temp_ + "/LxUpdateTemp-" + std::to_string(::geteuid());
  {
    std::lock_guard lock(host_state_.mu);
    host_state_.can_update = UpdateOption::Now;
    // The other user's folder goes while the files are staged; the name is free again.
    host_state_.on_can_update = [this] { fs::remove(staging_); };
  }
  StandardOffer();
  CaptureLog log;
  Engine().doUpdate();

  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll"), "new changed");
  EXPECT_EQ(ReadFile(root_ + "/current/plugins/fresh.dll"), "brand new");
  EXPECT_TRUE(log.Contains("temporary directory for downloading files: " + own));
  // The clean-up after the successful run removes the folder that was used, and only that one.
  EXPECT_TRUE(log.Contains("get update download temporary folder is: " + own));
  // The shared name was free again when the clean-up ran. Choosing the staging folder anew at that
  // point would have given the shared name and left this folder behind.
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(staging_));
  int warnings = 0;
  for (const LogLine& line : log.lines()) warnings += line.level == Level::kWarn ? 1 : 0;
  // Passing by the other user's folder is reported once per cycle, not each time the staging
  // folder is needed.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(CycleLines(log).back(), "update execute end...");
#endif
}

const char* HolderName(Holder holder) {
  // There is no default branch, so compilers can warn when a new holder is added without a name.
  // The return at the end serves those that demand a value on every path.
  switch (holder) {
    case Holder::kOtherUsersFolders:
      return "another user's folders";
    case Holder::kLinks:
      return "links";
    case Holder::kFiles:
      return "files";
  }
  return "";
}

// Plants `holder` at both names in `temp`. Empty when this system can, else why not.
std::string PlantBothStagingNames(const std::string& temp, const std::string& elsewhere,
                                  Holder holder) {
  // The second name depends on the current user's tag. Without it only one of the two names could
  // be held, and the cycle would simply use the other.
  const Result<std::string> tag = platform::CurrentUserTag();
  if (!tag.ok()) return tag.err.ToString();
  const std::string names[] = {staging_layout::StagingFolder(temp),
                               staging_layout::UserStagingFolder(temp, tag.value)};
  switch (holder) {
    case Holder::kLinks:
      if (std::string missing = testing::SymlinksMissing(); !missing.empty()) return missing;
      // The links point to a real, empty folder. A cycle that followed one would leave files
      // there, which the test can detect afterwards.
      fs::create_directories(elsewhere);
      for (const std::string& name : names) {
        if (Error err = platform::CreateSymlink(elsewhere, name); !err.ok()) return err.ToString();
      }
      return "";
    case Holder::kFiles:
      for (const std::string& name : names) WriteFile(name, "x");
      return "";
    case Holder::kOtherUsersFolders:
#ifdef _WIN32
      return "handing a folder to another user needs a second account and a privilege";
#else
      if (::geteuid() != 0) return "handing a folder to another user needs root";
      for (const std::string& name : names) {
        fs::create_directories(name);
        // The folder is made as root and then handed over, so the user running the test no longer
        // owns either name.
        if (::chown(name.c_str(), 65534, static_cast<gid_t>(-1)) != 0) return "chown " + name;
      }
      return "";
#endif
  }
  return "unknown holder";
}

// The random staging folder the record in the product folder names ("" when there is none).
std::string RecordedStaging(const std::string& appdata) {
  // The record ends with a line break, which is taken off so that the text can be compared with
  // paths and joined to them.
  std::string text = ReadFile(appdata + "/Prod/staging-folder");
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// A fresh installation and temporary folder in which `holder` holds both staging names, and a
// host that answers `answer`. False, with the reason added to `left_out`, where this system
// cannot plant them (no second user, no links).
bool Cycle::StartWithBothStagingNamesHeld(Holder holder, UpdateOption answer,
                                          std::string& left_out) {
  // The engine goes before the folders it may still be using are deleted.
  engine_.reset();
  testing::RemoveTree(temp_);
  testing::RemoveTree(root_);
  // Without this, the random folder remembered for the previous holder would still be on record
  // when the next one is tried.
  testing::RemoveTree(appdata_ + "/Prod/staging-folder");
  fs::create_directories(root_ + "/current");
  fs::create_directories(temp_);
  if (const std::string missing = PlantBothStagingNames(temp_, dir_ / "elsewhere", holder);
      !missing.empty()) {
    // Reasons are collected as "holder: reason" and joined by "; ", so one skip message can name
    // each holder that was left out. The host's state is not touched in this case, as the caller
    // goes on to the next holder.
    left_out += (left_out.empty() ? "" : "; ") + std::string(HolderName(holder)) + ": " + missing;
    return false;
  }
  std::lock_guard lock(host_state_.mu);
  host_state_.calls.clear();
  host_state_.can_update = answer;
  return true;
}

TEST_F(Cycle, BothStagingNamesTakenStagesInARandomFolder) {
  std::string left_out;
  for (const Holder holder : {Holder::kOtherUsersFolders, Holder::kLinks, Holder::kFiles}) {
    SCOPED_TRACE(HolderName(holder));
    // Skips only this holder. The others are still tested, and the test reports itself as skipped
    // at the very end if any was left out.
    if (!StartWithBothStagingNamesHeld(holder, UpdateOption::Now, left_out)) continue;
    StandardOffer();
    CaptureLog log;
    Engine().doUpdate();

    EXPECT_EQ(ReadFile(root_ + "/current/changed.dll"), "new changed");
    EXPECT_EQ(ReadFile(root_ + "/current/plugins/fresh.dll"), "brand new");
    const std::string random = RecordedStaging(appdata_);
    ASSERT_TRUE(random.starts_with(temp_ + "/LxUpdateTemp-")) << random;
    EXPECT_TRUE(log.Contains("temporary directory for downloading files: " + random));
    // The clean-up removes the folder that was used, and nothing of what holds the names.
    EXPECT_TRUE(log.Contains("get update download temporary folder is: " + random));
    EXPECT_FALSE(fs::exists(fs::symlink_status(random)));
    // symlink_status looks at the name itself, so a link counts as present whatever it points to.
    // What holds the name must survive the clean-up.
    EXPECT_TRUE(fs::exists(fs::symlink_status(staging_)));
    // The folder exists only in the pass with links. It must be empty: staging through a link
    // would have put packages here.
    EXPECT_TRUE(!fs::exists(dir_ / "elsewhere") || fs::is_empty(dir_ / "elsewhere"));
    int warnings = 0;
    for (const LogLine& line : log.lines()) {
      if (line.level != Level::kWarn) continue;
      ++warnings;
      EXPECT_TRUE(line.msg.ends_with("staging in " + random + " instead")) << line.msg;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(host_state_.Calls(),
              (std::vector<std::string>{"GetVersion", "CanUpdate", "Completed"}));
    EXPECT_EQ(CycleLines(log).back(), "update execute end...");
  }
  if (!left_out.empty()) GTEST_SKIP() << "left out: " << left_out;
}

TEST_F(Cycle, StoredPlanFindsTheRememberedRandomFolder) {
  std::string left_out;
  for (const Holder holder : {Holder::kOtherUsersFolders, Holder::kFiles}) {
    SCOPED_TRACE(HolderName(holder));
    // The end of the previous pass set this to 1 for the run that applies the plan. The first
    // cycle of each pass has to be an ordinary one.
    settings_.Handle = 0;
    if (!StartWithBothStagingNamesHeld(holder, UpdateOption::Skip, left_out)) continue;
    const Offer offer = StandardOffer();
    const int requests_before = PackageRequests();
    Engine().doUpdate();  // the host answers Skip: the plan is stored, the packages stay staged
    ASSERT_TRUE(fs::exists(plan_file_));
    const std::string random = RecordedStaging(appdata_);
    ASSERT_TRUE(random.starts_with(temp_ + "/LxUpdateTemp-")) << random;
    EXPECT_TRUE(fs::exists(random + "/1.0.0.2/changed.zip"));
    const int fetched = PackageRequests();
    // The packages of the changed and the new file. The later cycle must leave the total at this
    // number.
    EXPECT_EQ(fetched - requests_before, 2);

    // The next process's cycle stages in the same folder: the proven packages are not fetched
    // again.
    engine_.reset();
    {
      CaptureLog log;
      // The new engine does not know that the version was put off, so it runs the full cycle,
      // finds the folder through the record on disk and is answered with Skip again.
      Engine().doUpdate();
      EXPECT_TRUE(log.Contains("temporary directory for downloading files: " + random));
      EXPECT_EQ(PackageRequests(), fetched);
      EXPECT_TRUE(log.Contains("the file [" +
                               staging_layout::DownloadPackage(random, offer.changed) +
                               "] does not need to be downloaded again."));
    }
    ASSERT_TRUE(fs::exists(plan_file_));

    // A later process started with -handle 1 applies the plan, then removes the remembered folder.
    engine_.reset();
    settings_.Handle = 1;
    CaptureLog log;
    Engine().Extract();
    EXPECT_EQ(ReadFile(root_ + "/current/changed.dll"), "new changed");
    EXPECT_EQ(ReadFile(root_ + "/current/plugins/fresh.dll"), "brand new");
    EXPECT_FALSE(fs::exists(plan_file_));
    EXPECT_TRUE(log.Contains("get update download temporary folder is: " + random));
    EXPECT_FALSE(fs::exists(random));
    // No other random folder was made for the clean-up: only what holds the names is left.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_))
      left.push_back(fs::path(entry.path()).make_preferred().string());
    // A directory is listed in no particular order, so both lists are sorted. Their separators
    // were made the platform's own beforehand, because the paths come from different kinds of
    // joins.
    std::sort(left.begin(), left.end());
    std::vector<std::string> held = {
        fs::path(staging_).make_preferred().string(),
        fs::path(staging_layout::UserStagingFolder(temp_, platform::CurrentUserTag().value))
            .make_preferred()
            .string()};
    std::sort(held.begin(), held.end());
    EXPECT_EQ(left, held);
    EXPECT_EQ(host_state_.Calls().back(), "Completed");
  }
  if (!left_out.empty()) GTEST_SKIP() << "left out: " << left_out;
}

TEST_F(Cycle, EmptyInstalledVersionSkipsTheBackupCopy) {
  StandardOffer();
  // Joined to the root, an empty version gives the root itself, so a copy made without this check
  // would spread the live files over it.
  host_state_.version = "";
  CaptureLog log;
  Engine().doUpdate();
  EXPECT_TRUE(log.Contains("the installed version is empty, the current folder is not backed up."));
  EXPECT_FALSE(fs::exists(root_ + "/changed.dll"));  // the live files did not spread over the root
  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll.temp"), "new changed");
  EXPECT_TRUE(fs::exists(plan_file_));
}

TEST_F(Cycle, InstalledVersionNamingTheLiveFolderIsNotCopiedOntoItself) {
  StandardOffer();
  // Here the version's folder would be the live folder, and the backup copy would have the same
  // source and destination. The cycle goes on without that copy and still stages its files.
  host_state_.version = "current";
  CaptureLog log;
  Engine().doUpdate();
  EXPECT_TRUE(log.Contains(
      "the installed version [current] names no version folder, the current folder is not "
      "backed up."));
  EXPECT_EQ(ReadFile(root_ + "/current/same.dll"), "same");
  EXPECT_EQ(ReadFile(root_ + "/current/changed.dll.temp"), "new changed");
}

TEST_F(Cycle, OverlappingCycleIsTurnedAway) {
  StandardOffer();
  // Keeps the first cycle inside its CanUpdate call, so it is certain to be in progress when the
  // second one starts.
  host_state_.hold_can_update = true;
  // Builds the engine before the second thread exists, since its creation on first use is not
  // guarded against two callers.
  Engine();
  CaptureLog log;
  std::thread first([this] { Engine().doUpdate(); });
  {
    std::unique_lock lock(host_state_.mu);
    ASSERT_TRUE(host_state_.changed.wait_for(lock, 10s, [&] {
      return std::find(host_state_.calls.begin(), host_state_.calls.end(), "CanUpdate") !=
             host_state_.calls.end();
    }));
  }
  // The first cycle is blocked in the host call and writes nothing meanwhile, so exactly one
  // further line can be expected from the second.
  const size_t before = log.lines().size();
  Engine().doUpdate();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), (LogLine{Level::kInfo, "updates in progress."}));
  {
    std::lock_guard lock(host_state_.mu);
    // Cleared under the mutex that the waiting callback checks it with, then signalled. Otherwise
    // the wake-up could fall between that check and its sleep and be lost until the timeout.
    host_state_.hold_can_update = false;
    host_state_.changed.notify_all();
  }
  first.join();
  EXPECT_EQ(log.messages().back(), "update execute end...");
  EXPECT_FALSE(Engine().updateInProgress());
}

TEST_F(Cycle, ExecuteThenTheJobRepeatsTheCycle) {
  // The installed version equals the offered one, so each cycle ends right after reading the
  // manifest and several fit into a short time.
  host_state_.version = kOffered;
  StandardOffer();
  // Must be set before the first Engine() call, which reads the schedule when it builds the
  // engine.
  schedule_ = "@every 50ms";
  CaptureLog log;
  Engine().Execute();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto begins = [&] {
    int n = 0;
    for (const auto& m : log.messages()) n += m == "update execute begin..." ? 1 : 0;
    return n;
  };
  // Polls for up to 10 seconds instead of sleeping for a fixed time, so a slow machine has room
  // and a fast one does not wait.
  while (begins() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(begins(), 3);
  engine_.reset();  // stops the job
  EXPECT_GE(server_.Requests("/update"), 3);
}


// Contents for the delta cycles: large enough that a delta is far smaller than the package.
std::string PseudoRandomText(size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned state = seed;
  for (char& c : out) {
    // A linear congruential step. Unsigned arithmetic wraps by definition, so a seed gives the
    // same text on every platform and run.
    state = state * 1103515245u + 12345u;
    // Takes the higher bits, as the low ones of such a generator repeat after short cycles, and
    // maps them to the letters 'a' to 'z'.
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return out;
}

// The new content is the old one with ten characters overwritten at 1000 and 27 inserted at 20000,
// so it grows from 40000 to 40027 characters. `fresh` is computed from old_live and must stay
// declared after it. other_old has the same length but unrelated text.
struct DeltaContents {
  std::string old_live = PseudoRandomText(40000, 1);
  std::string other_old = PseudoRandomText(40000, 2);
  std::string fresh = [this] {
    std::string text = old_live;
    text.replace(1000, 10, "0123456789");
    text.insert(20000, "inserted in the new version");
    return text;
  }();
};

// Whether a line of `log` at `level` starts with `prefix`.
bool HasLine(const CaptureLog& log, Level level, std::string_view prefix) {
  for (const LogLine& line : log.lines()) {
    if (line.level == level && line.msg.starts_with(prefix)) return true;
  }
  return false;
}

// Any name other than "zstd" gives a bsdiff delta, so a misspelt format would not be noticed here.
std::string MakeDelta(const std::string& format, const std::string& from, const std::string& to) {
  return format == "zstd" ? testing::ZstdDelta(from, to) : testing::BsdiffDelta(from, to);
}

TEST_F(Cycle, DeltaMakesTheStagedFileAndRecordThePackageWould) {
  const DeltaContents c;
  std::string package_plan;
  // "package" must come first: its plan is kept and the plans of both delta formats are compared
  // with it.
  for (const std::string mode : {"package", "zstd", "bsdiff"}) {
    SCOPED_TRACE(mode);
    engine_.reset();
    testing::RemoveTree(root_);
    testing::RemoveTree(temp_);
    fs::remove(plan_file_);
    settings_.Handle = 0;
    WriteFile(root_ + "/current/big.dll", c.old_live);
    UpdateFile file = server_.AddFile(kOffered, "1.0.0.2", "big.dll", c.fresh);
    file.Size = static_cast<std::intptr_t>(c.fresh.size());
    const std::string matching = "/deltas/" + mode + "/live";
    const std::string other = "/deltas/" + mode + "/other";
    if (mode != "package") {
      // Two earlier contents offered: only the live file's is fetched.
      const std::string body = MakeDelta(mode, c.old_live, c.fresh);
      const std::string other_body = MakeDelta(mode, c.other_old, c.fresh);
      server_.Serve(matching, body);
      server_.Serve(other, other_body);
      // The delta that does not fit the live file is listed first, so an engine that simply took
      // the first entry would be caught by the request counts below.
      file.Deltas = {testing::DeltaMember(mode, c.other_old, other_body, server_.Url(other)),
                     testing::DeltaMember(mode, c.old_live, body, server_.Url(matching))};
    }
    ServeManifest({file});
    const int packages_before = server_.Requests("/packages/1.0.0.2/big.dll.zip");
    CaptureLog log;
    Engine().doUpdate();  // the host answers Skip

    EXPECT_EQ(ReadFile(root_ + "/current/big.dll.temp"), c.fresh);
    EXPECT_EQ(ReadFile(root_ + "/current/big.dll"), c.old_live);
    const std::string plan = ReadFile(plan_file_);
    if (mode == "package") {
      package_plan = plan;
      EXPECT_NE(package_plan, "");
      continue;
    }
    // The plan must not show how a staged file was made, so the run that applies it needs no
    // special case for deltas.
    EXPECT_EQ(plan, package_plan);
    EXPECT_EQ(server_.Requests(matching), 1);
    EXPECT_EQ(server_.Requests(other), 0);
    EXPECT_EQ(server_.Requests("/packages/1.0.0.2/big.dll.zip"), packages_before);
    EXPECT_TRUE(
        HasLine(log, Level::kInfo, "file [" + root_ + "/current/big.dll] made by a " + mode + " delta"));
    EXPECT_FALSE(fs::exists(staging_ + "/deltas") && !fs::is_empty(staging_ + "/deltas"));

    // A later run with -handle 1 puts the delta-made file in place.
    engine_.reset();
    settings_.Handle = 1;
    Engine().Extract();
    EXPECT_EQ(ReadFile(root_ + "/current/big.dll"), c.fresh);
    EXPECT_FALSE(fs::exists(root_ + "/current/big.dll.temp"));
  }
}

// Covers the two ends of the range: a delta from an empty file has nothing to copy from, and one
// to an empty file makes no output. Neither may fall back to the package.
TEST_F(Cycle, EmptyOldOrNewFilesGoByDelta) {
  const std::string content = PseudoRandomText(5000, 3);
  struct Case {
    const char* name;
    std::string from, to;
  } cases[] = {{"empty old file", "", content}, {"empty new file", content, ""}};
  for (const Case& k : cases) {
    for (const std::string format : {"zstd", "bsdiff"}) {
      SCOPED_TRACE(std::string(k.name) + " " + format);
      engine_.reset();
      testing::RemoveTree(root_);
      testing::RemoveTree(temp_);
      WriteFile(root_ + "/current/f.dll", k.from);
      UpdateFile file = server_.AddFile(kOffered, "1.0.0.2", "f.dll", k.to);
      file.Size = static_cast<std::intptr_t>(k.to.size());
      const std::string body = MakeDelta(format, k.from, k.to);
      const std::string path = "/deltas/empty/" + format + (k.from.empty() ? "/from-empty" : "/to-empty");
      server_.Serve(path, body);
      file.Deltas = {testing::DeltaMember(format, k.from, body, server_.Url(path))};
      ServeManifest({file});
      const int packages_before = server_.Requests("/packages/1.0.0.2/f.dll.zip");
      Engine().doUpdate();
      // Checked apart from the content, because ReadFile also gives an empty string for a file
      // that is not there, which would pass for the empty new file.
      EXPECT_TRUE(fs::exists(root_ + "/current/f.dll.temp"));
      EXPECT_EQ(ReadFile(root_ + "/current/f.dll.temp"), k.to);
      EXPECT_EQ(server_.Requests(path), 1);
      EXPECT_EQ(server_.Requests("/packages/1.0.0.2/f.dll.zip"), packages_before);
    }
  }
}

TEST_F(Cycle, FailedOrUnusableDeltaLeavesTheFileToItsPackage) {
  const DeltaContents c;
  const std::string good = testing::ZstdDelta(c.old_live, c.fresh);
  std::string flipped = good;
  // Flips a single bit in the middle and keeps the length, so a check of the size alone would not
  // notice.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  struct Case {
    const char* name;
    // What the server has at the delta's URL ("" for nothing: 404).
    std::string served;
    // Whether the delta should be asked for at all, and fail once asked.
    bool requested;
    // Runs after the entry is complete and before the manifest is served, so it can change the
    // entry, the live file or the engine's options.
    std::function<void(UpdateFile&)> adjust = {};
  } cases[] = {
      {"live file modified locally", good, false,
       [&](UpdateFile&) { WriteFile(root_ + "/current/big.dll", c.old_live + "x"); }},
      {"not found", "", true},
      {"cut short", good.substr(0, good.size() - 7), true},
      {"flipped bit", flipped, true},
      {"longer than declared", good + "more", true},
      {"not a delta", std::string(good.size(), 'z'), true,
       [&](UpdateFile& f) {
         // Builds the entry anew from the bytes that are really served. Size and hash then agree
         // with the download, and the failure has to come from decoding.
         f.Deltas[0] = testing::DeltaMember("zstd", c.old_live, std::string(good.size(), 'z'),
                                            f.Deltas[0].Url);
       }},
      {"makes another file", testing::ZstdDelta(c.old_live, c.other_old), true,
       [&](UpdateFile& f) {
         // A well-formed delta that applies without error but gives other content. Only the check
         // of the result against the manifest's hash can reject it.
         f.Deltas[0] = testing::DeltaMember("zstd", c.old_live,
                                            testing::ZstdDelta(c.old_live, c.other_old),
                                            f.Deltas[0].Url);
       }},
      {"old file changed after planning", good, true,
       [&](UpdateFile& f) {
         std::string changed = c.old_live;
         changed[0] = 'Z';  // same size, another content
         const std::string live = root_ + "/current/big.dll";
         // The server's hooks go by path, so the host part of the address is cut off. The live
         // file changes when the delta is requested, after planning has accepted it by its hash,
         // and its unchanged size gives no hint.
         server_.BeforeAnswer(f.Deltas[0].Url.substr(f.Deltas[0].Url.find("/deltas/")),
                                [live, changed] { WriteFile(live, changed); });
       }},
      {"old file above this build's limit", good, false,
       [&](UpdateFile&) { delta_options_.max_base_size = c.old_live.size() - 1; }},
      {"unknown format", good, false,
       [&](UpdateFile& f) { f.Deltas[0].Format = "vcdiff"; }},
  };
  int n = 0;
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    engine_.reset();
    testing::RemoveTree(root_);
    testing::RemoveTree(temp_);
    // One case lowers the size limit. Without this reset the cases after it would no longer
    // request their deltas.
    delta_options_ = {};
    WriteFile(root_ + "/current/big.dll", c.old_live);
    UpdateFile file = server_.AddFile(kOffered, "1.0.0.2", "big.dll", c.fresh);
    file.Size = static_cast<std::intptr_t>(c.fresh.size());
    // Each case has its own path, so its request count starts at zero and nothing served for an
    // earlier case can answer it.
    const std::string path = "/deltas/failing/" + std::to_string(++n);
    if (!k.served.empty()) server_.Serve(path, k.served);
    file.Deltas = {testing::DeltaMember("zstd", c.old_live, good, server_.Url(path))};
    // Comes before Engine() below, so a changed delta option is in force when the engine is built.
    if (k.adjust) k.adjust(file);
    ServeManifest({file});
    const int packages_before = server_.Requests("/packages/1.0.0.2/big.dll.zip");
    CaptureLog log;
    Engine().doUpdate();

    EXPECT_EQ(server_.Requests(path), k.requested ? 1 : 0);
    // Whatever went wrong with the delta, the package is fetched exactly once and gives the right
    // staged file.
    EXPECT_EQ(server_.Requests("/packages/1.0.0.2/big.dll.zip"), packages_before + 1);
    EXPECT_EQ(ReadFile(root_ + "/current/big.dll.temp"), c.fresh);
    // The warning belongs to a delta that was tried and failed. One ruled out beforehand, by its
    // format, by the size limit or by a live file it does not fit, causes none.
    EXPECT_EQ(HasLine(log, Level::kWarn, "delta for [" + root_ + "/current/big.dll] failed"),
              k.requested);
    EXPECT_TRUE(log.Contains("extract zip file complete."));
    EXPECT_TRUE(!fs::exists(staging_ + "/deltas") || fs::is_empty(staging_ + "/deltas"));
  }
}

}  // namespace
}  // namespace lxu
