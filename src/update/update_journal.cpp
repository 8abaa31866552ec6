#include "update/update_journal.h"

#include <atomic>

#include "infrastructure/logger/logger.h"
#include "platform/file_ops.h"
#include "update/common/in_use_retry.h"
#include "update/update_rollback.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"

namespace lxu {

ReplaceJournalWriter OpenReplaceJournal(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> path = getJournalFilePath(product, app_data);
  if (path.ok()) return ReplaceJournalWriter(path.value);
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) Log().Warnf("replace journal unavailable, replacing without it: %v", path.err);
  return {};
}

void SyncPlanOrigins(const UpdateRecord& plan) {
  PendingFlushes flushes;
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    if (file_wrapper::Exists(record.OriginPath)) flushes.AddFile(record.OriginPath);
  }
  // The ".temp" files' names must survive too, not only their content.
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    if (record.Operate == ReplaceOperate::OperateMove) flushes.AddFolderOf(record.OriginPath);
  }
  if (Error err = flushes.Flush(); !err.ok()) Log().Warnf("flush staged files error: %v", err);
}

void PendingFlushes::AddFolderOf(const std::string& path) {
  folders_.insert(directory_wrapper::Dir(path));
}

void PendingFlushes::AddFile(const std::string& path) { files_.insert(path); }

Error PendingFlushes::Flush() {
  Error first;
  // Contents first, then the names that point at them.
  for (const std::string& file : files_) {
    if (Error err = platform::SyncFile(file); !err.ok() && first.ok()) first = err;
  }
  for (const std::string& folder : folders_) {
    if (Error err = platform::SyncDirectory(folder); !err.ok() && first.ok()) first = err;
  }
  files_.clear();
  folders_.clear();
  return first;
}

bool ReplayInterruptedUpdate(const std::string& product, const AppDataFolder& app_data,
                             platform::ReplaceFileOps& ops) {
  Result<std::string> path = getJournalFilePath(product, app_data);
  if (!path.ok() || !file_wrapper::Exists(path.value)) return true;

  Result<LoadedJournal> loaded = LoadJournal(path.value);
  if (!loaded.ok()) {
    Log().Errorf("replace journal unreadable, backups kept: %v", loaded.err);
    return false;
  }
  if (!loaded.value.Committed) {
    InUseRetryOps retrying(ops);
    rollback(loaded.value.Entries, retrying, StagedOrigins::kRestore);
    PendingFlushes flushes;
    for (const CommandRecord& entry : loaded.value.Entries) {
      flushes.AddFolderOf(entry.SourcePath);
      flushes.AddFolderOf(entry.DestinationPath);
    }
    if (Error err = flushes.Flush(); !err.ok()) Log().Warnf("flush rolled back files error: %v", err);
    Log().Warnf("interrupted update rolled back: %s", loaded.value.UpdateVersion);
  }
  ReplaceJournalWriter journal(path.value);
  if (Error err = journal.Remove(); !err.ok()) {
    Log().Errorf("remove replace journal error: %v", err);
    // A journal that stays would be replayed again; keep the backups it may still need.
    return false;
  }
  return true;
}

}  // namespace lxu
