#include "update/common/backup.h"

#include "base/logger.h"
#include "base/sprintf.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"

namespace lxu {

Result<std::string> BackUpManager::Backup(const std::string& path, const std::string& suffix) {
  // Only the owner's write bit is added for the rename: installed programs must not become
  // writable for every local user, under their own name or the backup's.
  Result<std::intptr_t> mode = ops_->Mode(path);
  Error err = mode.err;
  const bool widened = err.ok() && (mode.value | platform::kOwnerWrite) != mode.value;
  if (widened) err = ops_->SetMode(path, mode.value | platform::kOwnerWrite);
  if (!err.ok()) {
    Log().Errorf("error changing file permissions: %v", err);
    return {"", err};
  }

  const std::string backup_path = Sprintf("%s%s", path, suffix);
  if (Error rename_err = ops_->Rename(path, backup_path); !rename_err.ok()) {
    Log().Errorf("error backing up file: %s -> %s: %v", path, backup_path, rename_err);
    if (widened) ops_->SetMode(path, mode.value).IgnoreError();
    return {"", rename_err};
  }
  // The backup is what rollback puts back: it keeps the installed file's bits. Should this fail,
  // the backup only keeps the owner's write bit extra.
  if (widened) ops_->SetMode(backup_path, mode.value).IgnoreError();
  Log().Infof("backup successful: %s -> %s", path, backup_path);
  return {backup_path, {}};
}

void BackUpManager::RemoveBackupFiles(const std::string& directory, const std::string& suffix) {
  if (directory_wrapper::NotExists(directory)) {
    if (Result<std::string> made = directory_wrapper::GetOrCreateDir(directory); !made.ok()) {
      Log().Error(made.err.message());
    }
  }
  file_wrapper::DeleteFilesWithExtension(directory, suffix, true);
}

}  // namespace lxu
