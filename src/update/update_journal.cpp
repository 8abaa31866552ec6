#include "update/update_journal.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "platform/file_ops.h"
#include "platform/kill_point.h"
#include "update/common/backup.h"
#include "update/common/in_use_retry.h"
#include "update/update_rollback.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/parallel.h"

namespace lxu {
namespace {

// A flush waits on the device, not the processor: issued together, flushes of one file system
// share the file system's journal commits instead of waiting for one each.
constexpr size_t kConcurrentFlushes = 8;

// Flushes every file of `files` and every folder of `folders`, up to kConcurrentFlushes at a time;
// the first error (files first, each set in its order), after trying all.
Error FlushTogether(const std::set<std::string>& files, const std::set<std::string>& folders) {
  std::vector<std::pair<const std::string*, Error (*)(const std::string&)>> items;
  items.reserve(files.size() + folders.size());
  for (const std::string& path : files) items.emplace_back(&path, platform::SyncFile);
  for (const std::string& path : folders) items.emplace_back(&path, platform::SyncDirectory);
  std::vector<Error> errors(items.size());
  ParallelFor(items.size(), kConcurrentFlushes,
              [&](size_t i) { errors[i] = items[i].second(*items[i].first); });
  for (Error& err : errors) {
    if (!err.ok()) return std::move(err);
  }
  return {};
}

// Whether the file system holding `path` is one of `names`; false when it cannot be told.
bool OnFileSystemNamed(const std::string& path, std::initializer_list<std::string_view> names) {
  Result<std::string> name = platform::FileSystemName(path);
  return name.ok() && std::find(names.begin(), names.end(), name.value) != names.end();
}

}  // namespace

ReplaceJournalWriter OpenReplaceJournal(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> path = getJournalFilePath(product, app_data);
  if (path.ok()) return ReplaceJournalWriter(path.value);
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) Log().Warnf("replace journal unavailable, replacing without it: %v", path.err);
  return {};
}

bool KeepsRenamesInOrder(const std::string& folder) {
  // File systems that journal their metadata in order: a rename is on the device only after every
  // rename made before it.
  return OnFileSystemNamed(folder, {"ext3", "ext4", "xfs", "btrfs", "NTFS", "ReFS"});
}

bool FlushCarriesEarlierRenames(const std::string& file, const std::set<std::string>& folders) {
  return OnFileSystemNamed(file, {"ext3", "ext4", "xfs"}) &&
         std::all_of(folders.begin(), folders.end(), [&](const std::string& folder) {
           return platform::OnSameFileSystem(file, folder);
         });
}

std::optional<CommandJournal> StepsToAnnounceUpFront(const UpdateRecord& plan) {
  if (platform::JournalEachStepRequested()) return std::nullopt;
  using directory_wrapper::SameFileKey;
  std::set<std::string> destinations, move_origins, copy_origins, folders;
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    if (!destinations.insert(SameFileKey(record.DestinationPath)).second) return std::nullopt;
    if (record.Operate == ReplaceOperate::OperateMove) {
      if (!move_origins.insert(SameFileKey(record.OriginPath)).second) return std::nullopt;
      // Whether a move was made is read from its origin being gone.
      if (!file_wrapper::Exists(record.OriginPath)) return std::nullopt;
    } else if (record.Operate == ReplaceOperate::OperateCopy) {
      copy_origins.insert(SameFileKey(record.OriginPath));
    } else {
      return std::nullopt;
    }
    // Whether a backup was made is read from the backup file being there.
    if (file_wrapper::Exists(record.DestinationPath + kBackupSuffix)) return std::nullopt;
    folders.insert(directory_wrapper::Dir(record.DestinationPath));
  }
  for (const std::string& origin : move_origins) {
    if (destinations.contains(origin) || copy_origins.contains(origin)) return std::nullopt;
  }
  for (const std::string& origin : copy_origins) {
    if (destinations.contains(origin)) return std::nullopt;
  }
  for (const std::string& folder : folders) {
    if (!KeepsRenamesInOrder(folder)) return std::nullopt;
  }

  CommandJournal steps;
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    if (file_wrapper::Exists(record.DestinationPath)) {
      steps.push_back({UpdateFileCommand::CommandBackup, record.DestinationPath,
                       record.DestinationPath + kBackupSuffix});
    }
    steps.push_back({UpdateFileCommand::CommandCreate, record.OriginPath, record.DestinationPath});
  }
  return steps;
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

void PendingFlushes::LeaveFoldersTo(const std::string& file) {
  if (FlushCarriesEarlierRenames(file, folders_)) folders_.clear();
}

Error PendingFlushes::Flush() {
  // Contents and the names that point at them in one round: nothing on the device refers to
  // either until both are there, and each round is a wait on the device, long on a busy one.
  Error first = FlushTogether(files_, folders_);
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
