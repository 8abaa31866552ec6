#include "update/update_rollback.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "update/common/backup.h"
#include "utils/file_wrapper.h"

namespace lxu {

namespace {

// Adds the owner's write bit (what renaming or deleting needs on platforms that check it) and
// reports the bits the file had, so they can be put back.
Result<std::intptr_t> MakeWritable(platform::ReplaceFileOps& ops, const std::string& path) {
  Result<std::intptr_t> mode = ops.Mode(path);
  if (!mode.ok()) return mode;
  if ((mode.value | platform::kOwnerWrite) != mode.value) {
    if (Error err = ops.SetMode(path, mode.value | platform::kOwnerWrite); !err.ok())
      return {0, err};
  }
  return mode;
}

void RestoreMode(platform::ReplaceFileOps& ops, const std::string& path, std::intptr_t mode) {
  if ((mode | platform::kOwnerWrite) != mode) ops.SetMode(path, mode).IgnoreError();
}

}  // namespace

void rollback(const CommandJournal& journal, platform::ReplaceFileOps& ops, StagedOrigins staged) {
  Log().Info("rollback begin...");
  // Which backup each placing step follows, and which backups a placing step follows: a step
  // announced but never made, or one already undone, must leave the files as they are.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> backup_of(journal.size(), kNone);
  std::vector<bool> placed_after(journal.size(), false);
  std::unordered_map<std::string, size_t> last_backup;
  for (size_t i = 0; i < journal.size(); ++i) {
    const CommandRecord& entry = journal[i];
    if (entry.Operation == UpdateFileCommand::CommandBackup) {
      last_backup[entry.SourcePath] = i;
    } else if (entry.Operation == UpdateFileCommand::CommandCreate) {
      if (auto found = last_backup.find(entry.DestinationPath); found != last_backup.end()) {
        backup_of[i] = found->second;
        placed_after[found->second] = true;
        last_backup.erase(found);
      }
    }
  }

  for (size_t i = journal.size(); i-- > 0;) {
    const CommandRecord& entry = journal[i];
    switch (entry.Operation) {
      case UpdateFileCommand::CommandBackup:
        if (!file_wrapper::Exists(entry.DestinationPath)) break;
        // The installed file is still there and nothing was to be placed over it: its rename to
        // the backup was never made, and the backup file there is an older one.
        if (!placed_after[i] && file_wrapper::Exists(entry.SourcePath)) break;
        if (Error err = backupRollback(entry, ops); !err.ok()) {
          Log().Errorf("error rolling back backup: %s", err.message());
        }
        break;
      case UpdateFileCommand::CommandCreate:
        if (!file_wrapper::Exists(entry.DestinationPath)) break;
        // Its backup is not there: it was put back already, or never made (nor then this step),
        // so the destination holds what it held before the run.
        if (backup_of[i] != kNone && !file_wrapper::Exists(journal[backup_of[i]].DestinationPath))
          break;
        if (staged == StagedOrigins::kRestore && !file_wrapper::Exists(entry.SourcePath)) {
          if (Error err = ops.Rename(entry.DestinationPath, entry.SourcePath); !err.ok()) {
            Log().Errorf("error rolling back create: %s", err.message());
          } else {
            Log().Infof("rolled back create: %s -> %s", entry.DestinationPath, entry.SourcePath);
          }
          break;
        }
        if (Error err = creatorRollback(entry, ops); !err.ok()) {
          Log().Errorf("error rolling back create: %s", err.message());
        }
        break;
      default:
        break;
    }
  }
  Log().Info("rollback end...");
}

Error backupRollback(const CommandRecord& entry, platform::ReplaceFileOps& ops) {
  const std::string& backup = entry.DestinationPath;
  const std::string& installed = entry.SourcePath;
  Result<std::intptr_t> mode = MakeWritable(ops, backup);
  if (!mode.ok()) return mode.err;
  if (Error err = ops.Rename(backup, installed); !err.ok()) {
    RestoreMode(ops, backup, mode.value);
    return err;
  }
  // The restored file gets the bits it had when it was backed up.
  RestoreMode(ops, installed, mode.value);
  Log().Infof("rolled back backup: %s -> %s", backup, installed);
  return {};
}

Error creatorRollback(const CommandRecord& entry, platform::ReplaceFileOps& ops) {
  const std::string& placed = entry.DestinationPath;
  Result<std::intptr_t> mode = MakeWritable(ops, placed);
  if (!mode.ok()) return mode.err;
  if (Error err = ops.Remove(placed); !err.ok()) {
    RestoreMode(ops, placed, mode.value);
    return err;
  }
  Log().Infof("rolled back create: %s", placed);
  return {};
}

void RemoveBackupFiles(const std::string& installRoot) {
  NewBackUpManager().RemoveBackupFiles(installRoot, kBackupSuffix);
}

}  // namespace lxu
