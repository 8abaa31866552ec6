// The update engine: its state and the update cycle that strings the steps together, from asking
// the host for the installed version to files staged and then replaced, or the plan stored for a
// later run; plus the periodic job that repeats the cycle. One engine per process, built in main.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "model/update_info.h"
#include "update/common/replace.h"
#include "update/common/replace_record.h"
#include "update/self_update.h"
#include "update/signed_release.h"
#include "update/stored_manifest.h"
#include "update/update_delta.h"
#include "update/update_http.h"
#include "update/update_ipc.h"
#include "utils/exit_barrier.h"
#include "utils/http.h"
#include "utils/scheduler.h"

namespace lxu {

// What the engine takes from the system; tests shorten or redirect it.
struct EngineOptions {
  // The folder that holds the staging folder "LxUpdateTemp"; the system temporary folder when
  // empty.
  std::string tempBase;
  // The periodic cycle's schedule and the scheduler's clock unit.
  std::string schedule = "@every 3m";
  std::chrono::nanoseconds schedulerUnit = std::chrono::seconds(1);
  // Where the product folder holding replace.json is looked for.
  AppDataFolder appData;
  // Held while files are replaced, so that a failing keep-alive waits; ProcessExitBarrier() when
  // null.
  ExitBarrier* barrier = nullptr;
  // Limits of the engine's requests; the TLS trust is Settings::CaFile when that is set.
  HttpLimits httpLimits;
  // The keys a release must be signed with; none (the default build) checks no signature.
  std::vector<ReleaseKey> releaseKeys = BuiltInReleaseKeys();
  // The key that signs the update query.
  std::string requestKey = std::string(BuiltInRequestKey());
  // The whole fetch of a release's signature document (at most kMaxSignatureDocument bytes).
  std::chrono::milliseconds signatureDeadline = std::chrono::seconds(30);
  // Which old files a delta may start from.
  DeltaOptions deltas;
  // Takes a new build of the updater a signed release offers; none: the "updater" member is not
  // looked at. Must outlive the engine.
  SelfUpdater* selfUpdate = nullptr;
};

// `options` with httpLimits trusting Settings::CaFile when that is set, so that every client of
// the engine (query, signature, packages, deltas) does.
EngineOptions WithSettingsTrust(EngineOptions options, const Settings& settings);

class UpdateEngine {
 public:
  // `settings` and `host` must outlive the engine. InstallRoot is settings.ExecuteDir.
  UpdateEngine(const Settings& settings, HostCalls& host, EngineOptions options = {});
  // Stops the periodic job and waits for a cycle it has under way (the program never gets here).
  ~UpdateEngine();
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // Normal mode: PendingSkipVersion from SkipVersion, the old ".bak" files below InstallRoot
  // deleted, one cycle on the calling task, then startUpdateCron. Call once.
  void Execute();

  // Starts the job that runs doUpdate on the schedule, each run in a task of its own; returns at
  // once. The first run comes one period after the call.
  void startUpdateCron();

  // One update cycle. A call while another cycle runs logs "updates in progress." and returns.
  // Ends with the files replaced (host answered anything but Skip, or no host), with the plan
  // stored in replace.json and the ".temp" files staged beside their destinations (Skip), or with
  // the reason logged; "update execute end..." closes every cycle that ran.
  void doUpdate();

  // The stored-plan mode (-handle 1): the plan in replace.json is put in place.
  void Extract();

  // The engine's state; read it only while no cycle runs.
  const std::string& installRoot() const { return InstallRoot; }
  const std::string& pendingSkipVersion() const { return PendingSkipVersion; }
  bool updateInProgress() const { return UpdateInProgress.load(); }
  const UpdateRecord& currentRecord() const { return CurrentRecord; }
  const lxu::CommandJournal& commandJournal() const { return CommandJournal; }

 private:
  // The cycle's steps, once doUpdate has let it in.
  void runCycle();
  // The steps after the version checks, in normal and in app-store mode.
  void storeMode(const std::string& version, std::intptr_t force);
  void normalMode(const std::string& staging, const std::string& installed,
                  const std::string& version, std::intptr_t force,
                  const std::vector<UpdateFile>& files);
  void backupLiveFolder(const std::string& installed);
  // With release keys: the manifest's signature fetched and the manifest checked against it, the
  // request (product, channel, the installed version) and the replay record. Error names why it
  // was refused. With `known` (the stored signature document of the stored manifest, when the
  // query answered that it is unchanged) the signature request is conditional, and a 304 checks
  // the stored document again. `used` receives the signature document checked, `reused` whether
  // it was the stored one.
  Result<SignedRelease> checkRelease(const std::string& address, const std::string& manifest,
                                     const std::string& installed, const StoredDocument* known,
                                     StoredDocument& used, bool& reused);
  // The stored manifest that the query to the current update address may be conditional on; a
  // store that cannot be read is dropped (logged at Warn), one for another address is not used.
  std::optional<StoredManifest> usableStoredManifest();
  Result<std::string> stagingFolder() const;
  ExitBarrier& barrier() const;

  const Settings& settings_;
  HostCalls& host_;
  const EngineOptions options_;

  const std::string InstallRoot;
  // An offered version that the cycles pass over for the rest of the process.
  std::string PendingSkipVersion;
  // The guard that keeps two cycles from overlapping.
  std::atomic<bool> UpdateInProgress{false};
  // The plan the current cycle builds, and the journal of its file replacement.
  UpdateRecord CurrentRecord;
  lxu::CommandJournal CommandJournal;
  // Deltas that failed once; cycles only touch it one at a time.
  FailedDeltas FailedDeltaUrls;

  std::unique_ptr<Scheduler> cron_;
};

}  // namespace lxu
