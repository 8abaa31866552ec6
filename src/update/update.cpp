#include "update/update.h"

#include <chrono>
#include <new>
#include <optional>

#include "base/json.h"
#include "base/logger.h"
#include "model/update_info.h"
#include "platform/system_paths.h"
#include "update/common/version.h"
#include "update/staging_folder.h"
#include "update/staging_layout.h"
#include "update/stored_manifest.h"
#include "update/update_download.h"
#include "update/update_delta.h"
#include "update/update_extract.h"
#include "update/update_http.h"
#include "update/update_io.h"
#include "update/update_journal.h"
#include "update/update_rollback.h"
#include "update/update_zip.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"

namespace lxu {
namespace {

// The final step of a cycle that passed the guard: runs on every way out.
class CycleEnd {
 public:
  explicit CycleEnd(std::atomic<bool>& in_progress) : in_progress_(in_progress) {}
  ~CycleEnd() {
    in_progress_.store(false);
    Log().Info("update execute end...");
  }
  CycleEnd(const CycleEnd&) = delete;
  CycleEnd& operator=(const CycleEnd&) = delete;

 private:
  std::atomic<bool>& in_progress_;
};

}  // namespace

EngineOptions WithSettingsTrust(EngineOptions options, const Settings& settings) {
  options.httpLimits = WithSettingsTrust(std::move(options.httpLimits), settings);
  return options;
}

UpdateEngine::UpdateEngine(const Settings& settings, HostCalls& host, EngineOptions options)
    : settings_(settings),
      host_(host),
      options_(WithSettingsTrust(std::move(options), settings)),
      InstallRoot(settings.ExecuteDir) {}

UpdateEngine::~UpdateEngine() {
  if (cron_) cron_->Stop();
}

void UpdateEngine::Execute() {
  PendingSkipVersion = settings_.SkipVersion;
  // A run cut short by the previous process is undone first: its backups are the only copies of
  // the replaced content. A journal that cannot be read keeps every backup.
  // InstallRoot is the executable's directory.
  if (ReplayInterruptedUpdate(settings_.Product, options_.appData)) RemoveBackupFiles(InstallRoot);
  doUpdate();
  startUpdateCron();
}

void UpdateEngine::startUpdateCron() {
  if (cron_) return;
  cron_ = std::make_unique<Scheduler>(options_.schedulerUnit);
  if (Error err = cron_->AddJob(options_.schedule, [this] { doUpdate(); }); !err.ok()) {
    Log().Errorf("add update job error: %v", err);
    return;
  }
  cron_->Start();
}

void UpdateEngine::Extract() {
  // A run cut short by the previous process is undone before the stored plan is applied again.
  // An unreadable journal may still be needed to undo an interrupted run; applying the plan now
  // would end by removing replace.json, so the plan waits until the journal is dealt with.
  if (!ReplayInterruptedUpdate(settings_.Product, options_.appData)) return;
  ReplaceOptions replace;
  replace.stagingFolder = [this] { return stagingFolder(); };
  replace.appData = options_.appData;
  if (!options_.releaseKeys.empty()) {
    // Only files whose digests were verified when they were staged may go in place.
    replace.admitPlan = [this](UpdateRecord& plan) {
      return AdmitVerifiedPlan(plan, settings_.Product, options_.appData);
    };
  }
  lxu::Extract(settings_, InstallRoot, CurrentRecord, CommandJournal, &host_, barrier(), replace);
  if (!options_.releaseKeys.empty()) {
    Result<std::string> plan = getSaveFilePath(settings_.Product, options_.appData);
    if (plan.ok() && !file_wrapper::Exists(plan.value))
      RemoveVerifiedPlan(settings_.Product, options_.appData);
  }
}

Result<std::string> UpdateEngine::stagingFolder() const {
  const std::string base =
      options_.tempBase.empty() ? platform::TempDirectory() : options_.tempBase;
  // Without an app-data folder there is nowhere to keep a random folder's name; the fixed names
  // need none.
  Result<std::string> record = staging_folder::RecordPath(settings_.Product, options_.appData);
  return getDownloadTempPath(base, record.ok() ? record.value : std::string());
}

ExitBarrier& UpdateEngine::barrier() const {
  return options_.barrier != nullptr ? *options_.barrier : ProcessExitBarrier();
}

void UpdateEngine::doUpdate() {
  // One atomic test-and-set: two runs can never both pass.
  if (UpdateInProgress.exchange(true)) {
    Log().Info("updates in progress.");
    return;
  }
  Log().Info("update execute begin...");
  CurrentRecord = UpdateRecord{};
  CommandJournal.clear();
  const CycleEnd end(UpdateInProgress);
  try {
    runCycle();
  } catch (const std::bad_alloc&) {
    // Input too large for this machine's memory (a hostile server's, most likely) ends the cycle,
    // not the process: supervision of the host and the later cycles go on.
    Log().Error("update cycle out of memory, the cycle is abandoned.");
    if (CommandJournal.empty()) return;
    try {
      rollback(CommandJournal);
    } catch (const std::bad_alloc&) {
      Log().Error("rollback out of memory.");
    }
  }
  if (options_.selfUpdate != nullptr) options_.selfUpdate->CycleFinished();
}

void UpdateEngine::runCycle() {
  Result<std::string> staging = stagingFolder();
  if (!staging.ok()) {
    Log().Errorf("get update download temporary folder error: %v", staging.err);
    return;
  }
  Log().Infof("temporary directory for downloading files: %s", staging.value);

  Result<std::string> installed = host_.getVersion();
  if (!installed.ok()) {
    Log().Errorf("get version error: %v", installed.err);
    return;
  }

  const std::string address =
      buildRequestUrl(settings_.UpdateUrl, settings_.Product, settings_.Mac, installed.value,
                      options_.requestKey);
  // Conditional on the last accepted answer: an unchanged release costs a 304, not the manifest.
  std::optional<StoredManifest> stored = usableStoredManifest();
  Result<UpdateDocument> answer =
      queryUpdateDocument(address, settings_.Proxy, options_.httpLimits, http_wrapper::kMaxGetBody,
                          ConditionalOptions(stored ? &stored->manifest : nullptr));
  if (!answer.ok()) return;  // the query has logged why
  // Only a conditional query can have been answered 304, and only a stored manifest makes one.
  const bool unchanged = answer.value.status == 304 && stored.has_value();
  StoredManifest accepted_answer;
  accepted_answer.base = settings_.UpdateUrl;
  if (unchanged) {
    Log().Info("the update info is unchanged, the stored copy is checked again.");
    accepted_answer.manifest = std::move(stored->manifest);
  } else {
    accepted_answer.manifest = {std::move(answer.value.body), std::move(answer.value.etag),
                                std::move(answer.value.last_modified)};
  }
  const std::string& body = accepted_answer.manifest.body;
  // Stored bytes that fail a check are no base for the next query: it asks for the whole answer.
  bool signatures_reused = false;
  const auto refused_stored = [&] {
    if (unchanged || signatures_reused) DropStoredManifest(settings_.Product, options_.appData);
  };

  std::optional<SignedRelease> release;
  if (!options_.releaseKeys.empty()) {
    const StoredDocument* known =
        unchanged && stored->signatures ? &*stored->signatures : nullptr;
    StoredDocument& used = accepted_answer.signatures.emplace();
    Result<SignedRelease> checked =
        checkRelease(address, body, installed.value, known, used, signatures_reused);
    if (!checked.ok()) {
      Log().Errorf("release refused: %v", checked.err);
      refused_stored();
      return;
    }
    release = std::move(checked.value);
  }

  Result<UpdateInfo> info = Deserialize<UpdateInfo>(body);
  if (!info.ok()) {
    Log().Info("the update info resolves to null.");
    refused_stored();
    return;
  }
  // Every check passed: this answer is what the next query is conditional on. An unchanged one is
  // already stored as it is.
  if (!unchanged || (release && !signatures_reused)) {
    if (Error err = SaveStoredManifest(settings_.Product, options_.appData, accepted_answer);
        !err.ok()) {
      Log().Warnf("stored manifest error: %v", err);
      DropStoredManifest(settings_.Product, options_.appData);
    }
  }
  if (release) {
    ApplySignedDigests(*release, info.value.Files);
    // Only now is it accepted: from here on an older signed manifest is a replay.
    if (release->ahead_of_clock) {
      // Recorded, it would refuse every release until that time; its version is checked anyway.
      Log().Warnf("release published at %s is ahead of this machine's clock; it is not recorded",
                  release->published);
    } else if (Error err = SaveAcceptedRelease(settings_.Product, settings_.Channel,
                                               options_.releaseKeys, options_.appData, *release);
               !err.ok()) {
      Log().Warnf("accepted release record error: %v", err);
    }
    Log().Infof("release signature verified: key %s, published %s", release->key_id,
                release->published);
    // Also when the application is current: the updater may be behind on its own.
    if (options_.selfUpdate != nullptr) {
      options_.selfUpdate->Consider(*release, staging.value, settings_.Proxy, options_.httpLimits);
    }
  }
  Log().Infof("parsing data: %s", info.value.String());
  const std::string& offered = info.value.Version;
  CurrentRecord.UpdateVersion = offered;

  if (!PendingSkipVersion.empty() && VersionCompare(PendingSkipVersion, offered)) {
    Log().Infof("skip version: %s", offered);
    return;
  }
  if (VersionCompare(installed.value, offered)) {
    Log().Info("the version is the same and has not been updated.");
    return;
  }
  if (settings_.AppStore) {
    storeMode(offered, info.value.ForceUpdate);
    return;
  }
  normalMode(staging.value, installed.value, offered, info.value.ForceUpdate, info.value.Files);
}

void UpdateEngine::storeMode(const std::string& version, std::intptr_t force) {
  if (!isStartup(settings_)) return;  // no host to tell
  Result<UpdateOption> option = host_.storeUpdate(force, version);
  if (!option.ok()) {
    Log().Warnf("can update error: %v", option.err);
    return;
  }
  if (option.value == UpdateOption::Skip) {
    Log().Info("user choose next time update.");
    PendingSkipVersion = version;
  }
}

void UpdateEngine::backupLiveFolder(const std::string& installed) {
  const std::string current = staging_layout::LiveFolder(InstallRoot);
  if (!directory_wrapper::Exists(current)) return;
  if (installed.empty()) {
    // The root itself would receive the copy and the live files would spread over it.
    Log().Warn("the installed version is empty, the current folder is not backed up.");
    return;
  }
  const std::string destination = staging_layout::VersionFolder(InstallRoot, installed);
  if (!LiesInside(InstallRoot, destination, false) ||
      directory_wrapper::CleanSlash(destination) == directory_wrapper::CleanSlash(current)) {
    // The host's answer must not aim the copy outside the root, or onto the live files themselves.
    Log().Warnf(
        "the installed version [%s] names no version folder, the current folder is not backed up.",
        installed);
    return;
  }
  backupCurrentFolder(current, destination);
}

void UpdateEngine::normalMode(const std::string& staging, const std::string& installed,
                              const std::string& version, std::intptr_t force,
                              const std::vector<UpdateFile>& files) {
  // The live files are hashed for planning while the copy of "current" reads them.
  LiveDigests live(files, version, InstallRoot);
  backupLiveFolder(installed);
  std::vector<std::string> liveMd5;
  std::vector<UpdateFile> fetch =
      determineUpdateActions(version, files, InstallRoot, CurrentRecord, &live, &liveMd5);
  // Files that a delta makes need no package; a failed delta leaves its file to the package.
  fetch = ApplyDeltas(fetch, liveMd5, version, staging, InstallRoot, CurrentRecord,
                      settings_.Proxy, options_.httpLimits, FailedDeltaUrls, options_.deltas);
  // Proven packages are unpacked while the rest download; a failed download takes that back.
  UnpackAhead ahead(fetch, version, staging, InstallRoot);
  if (!downloadUpdateFiles(staging, fetch, settings_.Proxy, options_.httpLimits,
                           [&ahead](size_t index) { ahead.Proven(index); })) {
    ahead.Abandon();
    Log().Warn("remote file download fail.");
    return;
  }
  Log().Infof("download file complete. need extract file count %d", fetch.size());
  if (!FilesExtractor(fetch, version, staging, InstallRoot, CurrentRecord,
                      DefaultUnpackWorkers(), &ahead)) {
    Log().Warn("extractor response fail.");
    rollback(CommandJournal);
    return;
  }
  Log().Info("extract zip file complete.");
  Log().Infof("startup is %t", isStartup(settings_));

  if (isStartup(settings_)) {
    Result<UpdateOption> option = host_.canUpdate(force, version);
    if (!option.ok()) {
      Log().Warnf("can update error: %v", option.err);
      return;
    }
    if (option.value == UpdateOption::Skip) {
      Log().Info("user choose next time update.");
      PendingSkipVersion = version;
      StoreReplacePlan(CurrentRecord, settings_.Product, options_.appData);
      if (!options_.releaseKeys.empty()) {
        if (Error err = StoreVerifiedPlan(CurrentRecord, settings_.Product, options_.appData);
            !err.ok())
          Log().Warnf("verified plan record error: %v", err);
      }
      return;
    }
  }

  ReplaceOptions replace;
  // The folder this cycle staged in, even if asking again would now name another one.
  replace.stagingFolder = [staging]() -> Result<std::string> { return {staging, {}}; };
  replace.appData = options_.appData;
  replaceUpdateFile(settings_, InstallRoot, CurrentRecord, CommandJournal, &host_, barrier(),
                    replace);
  // The run removed replace.json; digests kept for an earlier deferred plan go with it.
  if (!options_.releaseKeys.empty()) RemoveVerifiedPlan(settings_.Product, options_.appData);
}

std::optional<StoredManifest> UpdateEngine::usableStoredManifest() {
  Result<std::optional<StoredManifest>> stored =
      LoadStoredManifest(settings_.Product, options_.appData);
  if (!stored.ok()) {
    Log().Warnf("stored manifest dropped: %v", stored.err);
    DropStoredManifest(settings_.Product, options_.appData);
    return std::nullopt;
  }
  // Validators of another address say nothing about this one's answer.
  if (stored.value && stored.value->base != settings_.UpdateUrl) return std::nullopt;
  return std::move(stored.value);
}

Result<SignedRelease> UpdateEngine::checkRelease(const std::string& address,
                                                 const std::string& manifest,
                                                 const std::string& installed,
                                                 const StoredDocument* known, StoredDocument& used,
                                                 bool& reused) {
  reused = false;
  // Fetched before anything is verified: bounded in size and in time, whatever the server does.
  HttpLimits limits = options_.httpLimits;
  limits.total_timeout = options_.signatureDeadline;
  Result<UpdateDocument> signatures =
      fetchUpdateDocument(SignatureAddress(address), settings_.Proxy, limits,
                          kMaxSignatureDocument, ConditionalOptions(known));
  if (!signatures.ok()) return {{}, Errorf("release signature unavailable: %v", signatures.err)};
  if (signatures.value.status == 304 && known != nullptr) {
    used = *known;
    reused = true;
  } else {
    used = {std::move(signatures.value.body), std::move(signatures.value.etag),
            std::move(signatures.value.last_modified)};
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const AcceptedRelease accepted = LoadAcceptedRelease(settings_.Product, settings_.Channel,
                                                       options_.releaseKeys, now, options_.appData);
  if (!accepted.problem.empty()) Log().Warnf("accepted release record: %s", accepted.problem);
  return CheckSignedRelease(manifest, used.body, options_.releaseKeys,
                            {settings_.Product, settings_.Channel, installed}, now, accepted);
}

}  // namespace lxu
