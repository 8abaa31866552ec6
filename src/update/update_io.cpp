#include "update/update_io.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "base/logger.h"
#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/kill_point.h"
#include "update/common/backup.h"
#include "update/placed_digests.h"
#include "update/staging_layout.h"
#include "update/update_download.h"
#include "update/update_journal.h"
#include "update/update_rollback.h"
#include "update/update_verifier.h"
#include "utils/directory_wrapper.h"
#include "utils/exit_barrier.h"
#include "utils/file_wrapper.h"

namespace lxu {

namespace {

bool HostPresent(const Settings& settings, HostCalls* host) {
  return isStartup(settings) && host != nullptr;
}

void SendProgress(HostCalls* host, const std::string& file, ProgressState state,
                  std::int32_t total) {
  ProgressRequest request;
  request.FileName = file;
  request.State = state;
  request.Total = total;
  host->progress(request);
}

// A version text with its dots removed, read as a signed 64-bit decimal number: an optional sign,
// then digits only.
Result<std::int64_t> VersionNumber(const std::string& version) {
  std::string digits;
  for (char c : version) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view body = digits;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() ||
      !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, Errorf("version %s is not a number", version)};
  }
  // from_chars takes a minus sign but no plus sign.
  const std::string_view text = digits.front() == '+' ? body : std::string_view(digits);
  std::int64_t number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc{}) {
    return {0, Errorf("version %s is out of range", version)};
  }
  return {number, {}};
}

// Writes the step about to be made to the journal; false (logged) when it could not be flushed, and
// the step must then not be made.
bool JournalAhead(ReplaceJournalWriter* wal, const CommandRecord& entry) {
  if (wal == nullptr) return true;
  if (Error err = wal->Append(entry); !err.ok()) {
    Log().Errorf("replace journal error: %v", err);
    return false;
  }
  return true;
}

// After a move or copy failed, the destination goes back to what it was before the record: its
// backup is put back at once, or a partial copy where nothing was is deleted. Otherwise the old
// content would wait under the ".bak" name only until the next normal start deletes it. False when
// the backup could not be put back; its journal entry then stays for the rollback, after the failed
// step's, so that what the step left at the destination goes first.
bool RestoreDestination(const CommandRecord& failed, bool backed_up, CommandJournal& journal,
                        platform::ReplaceFileOps& ops) {
  const std::string& destination = failed.DestinationPath;
  if (!backed_up) {
    if (file_wrapper::Exists(destination)) ops.Remove(destination).IgnoreError();
    return true;
  }
  if (Error err = backupRollback(journal.back(), ops); !err.ok()) {
    Log().Errorf("error rolling back backup: %s", err.message());
    journal.push_back(failed);
    return false;
  }
  journal.pop_back();
  return true;
}

}  // namespace

bool isStartup(const Settings& settings) { return !settings.Startup.empty(); }

void replaceUpdateFile(const Settings& settings, const std::string& installRoot, UpdateRecord& plan,
                       CommandJournal& journal, HostCalls* host, ExitBarrier& barrier,
                       const ReplaceOptions& options) {
  // A failing keep-alive waits for this run, rollback included, before the process exits.
  const auto token = barrier.Hold();
  platform::ReplaceFileOps& given =
      options.fileOps != nullptr ? *options.fileOps : platform::DefaultReplaceFileOps();
  InUseRetryOps ops(given, options.inUseSleep);

  // Every mutating step from here on is a kill point of the crash tests.
  platform::ArmKillPoints(true);
  ReplaceJournalWriter wal = OpenReplaceJournal(settings.Product, options.appData);
  const bool admitted = !options.admitPlan || options.admitPlan(plan);
  bool replaced = false;
  if (admitted) {
    // The placed files' digests are taken beside the flush and the steps, not between them.
    PlacedDigests ahead(plan.FileCommandQueue);
    SyncPlanOrigins(plan);
    const std::optional<CommandJournal> up_front =
        wal.enabled() ? StepsToAnnounceUpFront(plan) : std::nullopt;
    if (Error err = up_front ? wal.BeginUpFront(plan.UpdateVersion, *up_front)
                             : wal.Begin(plan.UpdateVersion);
        !err.ok()) {
      Log().Errorf("replace journal error: %v", err);
    } else {
      replaced = localFileReplace(settings, plan, journal, host, ops, &wal, &ahead);
    }
  }
  if (replaced) {
    if (Error err = wal.Commit(); !err.ok()) {
      // Without its commit line the next start would undo the run; undo it now instead.
      Log().Errorf("replace journal error: %v", err);
      replaced = false;
    }
  }
  if (replaced) {
    removeMinimumVersionFolder(installRoot, plan.UpdateVersion, settings.SaveCount);
    Result<std::string> staging =
        options.stagingFolder ? options.stagingFolder() : getDownloadTempPath();
    if (!staging.ok()) {
      Log().Errorf("get update download temporary folder error: %v", staging.err);
    } else {
      Log().Infof("get update download temporary folder is: %s", staging.value);
      directory_wrapper::Remove(staging.value);
    }
  } else {
    Log().Warn("local file replace fail.");
    rollback(journal, ops);
    PendingFlushes undone;
    for (const CommandRecord& entry : journal) undone.AddFolderOf(entry.SourcePath);
    undone.Flush().IgnoreError();
    wal.Remove().IgnoreError();
  }

  Result<ReplaceManager> manager = NewReplaceManager(settings.Product, options.appData);
  if (!manager.ok()) {
    Log().Warnf("extract error: %v", manager.err);
    wal.Remove().IgnoreError();
    platform::ArmKillPoints(false);
    return;
  }
  if (HostPresent(settings, host)) {
    Log().Info("update complete,notify client.");
    host->completed();
  }
  const bool plan_stored = file_wrapper::Exists(manager.value.save_path());
  manager.value.Remove();
  // Only a committed journal is left here, and one that comes back after a power cut is simply
  // deleted at the next start: its deletion need not wait for the device unless a stored plan
  // went beside it, which must not come back and be applied again.
  wal.Remove(plan_stored).IgnoreError();
  platform::ArmKillPoints(false);
}

bool localFileReplace(const Settings& settings, UpdateRecord& plan, CommandJournal& journal,
                      HostCalls* host, platform::ReplaceFileOps& ops, ReplaceJournalWriter* wal,
                      PlacedDigests* ahead) {
  std::vector<ReplaceRecord>& queue = plan.FileCommandQueue;
  const auto length = static_cast<std::intptr_t>(queue.size());
  Log().Infof("entry local file replace,FileCommandQueue length %d", length);
  const auto total = static_cast<std::int32_t>(
      std::min<std::intptr_t>(length, std::numeric_limits<std::int32_t>::max()));
  const bool notify = HostPresent(settings, host);
  PendingFlushes flushes;

  for (size_t position = 0; !queue.empty(); ++position) {
    ReplaceRecord record = std::move(queue.front());
    queue.erase(queue.begin());
    if (notify) SendProgress(host, record.DestinationPath, ProgressState::Begin, total);

    const size_t journal_before = journal.size();
    if (!backupExistFile(record.DestinationPath, journal, ops, wal)) {
      ++record.TryCount;
      queue.push_back(std::move(record));
      return false;
    }
    const bool backed_up = journal.size() > journal_before;

    if (wal != nullptr) flushes.AddFolderOf(record.DestinationPath);
    const CommandRecord create{UpdateFileCommand::CommandCreate, record.OriginPath,
                               record.DestinationPath};
    const bool places = record.Operate == ReplaceOperate::OperateMove ||
                        record.Operate == ReplaceOperate::OperateCopy;
    if (places && !JournalAhead(wal, create)) return false;

    std::optional<hash_wrapper::FileDigests> moved;
    if (record.Operate == ReplaceOperate::OperateMove) {
      // Read before the rename; the rename keeps the bytes.
      if (ahead != nullptr) moved = ahead->Take(position, record.OriginPath);
      if (Error err = ops.Rename(record.OriginPath, record.DestinationPath); !err.ok()) {
        Log().Warnf("error moving file: %s -> %s, error: %v", record.OriginPath,
                    record.DestinationPath, err);
        if (!RestoreDestination(create, backed_up, journal, ops)) return false;
        continue;
      }
      Log().Infof("move file: %s -> %s", record.OriginPath, record.DestinationPath);
      journal.push_back(
          {UpdateFileCommand::CommandCreate, record.OriginPath, record.DestinationPath});
    } else if (record.Operate == ReplaceOperate::OperateCopy) {
      platform::KillPoint();
      if (Error err = file_wrapper::Copy(record.OriginPath, record.DestinationPath); !err.ok()) {
        Log().Warnf("error copying file: %s -> %s, error: %v", record.OriginPath,
                    record.DestinationPath, err);
        if (!RestoreDestination(create, backed_up, journal, ops)) return false;
        continue;
      }
      Log().Infof("copy file: %s -> %s", record.OriginPath, record.DestinationPath);
      if (wal != nullptr) flushes.AddFile(record.DestinationPath);
      journal.push_back(
          {UpdateFileCommand::CommandCreate, record.OriginPath, record.DestinationPath});
    }
    // Any other operation (a damaged plan) places nothing; the check below then fails it.

    const bool verified =
        moved ? verifyDigests(record.DestinationPath, *moved, record.FileHash, record.FileSha256)
              : verifyFileDigests(record.DestinationPath, record.FileHash, record.FileSha256);
    if (!verified) return false;
    if (notify) SendProgress(host, record.DestinationPath, ProgressState::End, total);
  }
  // The commit line's own flush stands for the folders' where it carries the renames with it.
  if (wal != nullptr && wal->enabled()) flushes.LeaveFoldersTo(wal->path());
  if (Error err = flushes.Flush(); !err.ok()) {
    // The commit line may only follow placed files that are on the device.
    Log().Errorf("replace journal error: %v", err);
    return false;
  }
  return true;
}

bool backupExistFile(const std::string& path, CommandJournal& journal,
                     platform::ReplaceFileOps& ops, ReplaceJournalWriter* wal) {
  if (!file_wrapper::Exists(path)) return true;
  if (!JournalAhead(wal, {UpdateFileCommand::CommandBackup, path, path + kBackupSuffix}))
    return false;
  Result<std::string> backup = NewBackUpManager(ops).Backup(path, kBackupSuffix);
  if (!backup.ok()) {
    Log().Errorf("error backing up file: %s", backup.err.message());
    return false;
  }
  journal.push_back({UpdateFileCommand::CommandBackup, path, backup.value});
  return true;
}

void backupCurrentFolder(const std::string& source, const std::string& destination) {
  Log().Infof("backup begin,move %s to %s", source, destination);
  directory_wrapper::Copy(source, destination).IgnoreError();
  Log().Info("backup end.");
}

void removeMinimumVersionFolder(const std::string& root, const std::string& newVersion,
                                std::intptr_t saveCount) {
  Result<std::vector<std::string>> folders = scanAndFilterDirs(root, newVersion, saveCount);
  if (!folders.ok()) {
    Log().Errorf("Error scanning directories: %s", folders.err.message());
    return;
  }
  for (const std::string& name : folders.value) {
    const std::string path = staging_layout::OldVersionFolder(root, name);
    if (Error err = platform::RemoveTree(path); !err.ok()) {
      Log().Infof("Error removing directory: %s", path);
      continue;
    }
    Log().Infof("Removed directory: %s", path);
  }
}

Result<std::vector<std::string>> scanAndFilterDirs(const std::string& root,
                                                   const std::string& newVersion,
                                                   std::intptr_t saveCount) {
  Result<std::vector<platform::DirectoryEntry>> entries = platform::ListDirectory(root, true);
  if (!entries.ok()) return {{}, entries.err};
  Result<std::int64_t> threshold = VersionNumber(newVersion);
  if (!threshold.ok()) return {{}, threshold.err};

  std::vector<std::string> candidates;
  for (const platform::DirectoryEntry& entry : entries.value) {
    // A link to a directory is not a version folder of this installation.
    if (entry.type != platform::FileType::kDirectory) continue;
    Result<std::int64_t> number = VersionNumber(entry.name);
    if (number.ok() && number.value < threshold.value) candidates.push_back(entry.name);
  }
  std::sort(candidates.begin(), candidates.end());

  const auto count = static_cast<std::intptr_t>(candidates.size());
  // A negative count keeps none (and cannot overflow the subtraction).
  const std::intptr_t excess = saveCount < 0 ? count : count - saveCount;
  if (excess <= 0) return {{}, {}};
  candidates.resize(static_cast<size_t>(excess));
  return {std::move(candidates), {}};
}

}  // namespace lxu
