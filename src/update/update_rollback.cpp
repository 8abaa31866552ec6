#include "update/update_rollback.h"

#include <ranges>

#include "infrastructure/logger/logger.h"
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
  for (const CommandRecord& entry : std::views::reverse(journal)) {
    switch (entry.Operation) {
      case UpdateFileCommand::CommandBackup:
        if (!file_wrapper::Exists(entry.DestinationPath)) break;
        if (Error err = backupRollback(entry, ops); !err.ok()) {
          Log().Errorf("error rolling back backup: %s", err.message());
        }
        break;
      case UpdateFileCommand::CommandCreate:
        if (!file_wrapper::Exists(entry.DestinationPath)) break;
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
