// Undoing a failed replacement run from its journal, and deleting the backups that successful runs
// leave behind. Runs on the task that runs the update cycle or the stored-plan mode.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/replace_file_ops.h"
#include "update/common/replace_record.h"

namespace lxu {

// Walks the journal from its newest entry to its oldest, logging "rollback begin..." and
// "rollback end..." around the walk: every placed file is deleted, every backup renamed back over
// its installed path with the permission bits it had. Entries whose file is gone are skipped
// silently, and so are steps that a journal named before they were made and that never were, or
// that were undone already: a placing step whose backup is gone, a backup whose installed file is
// still there with no placing step after it. A failing entry is logged at Error and the walk goes
// on. The journal is not changed.
// Afterwards every file the journal names holds what it held before the run, except where an
// entry failed (its Error line names it).
// With `staged` kRestore (the replay of an interrupted run at start), a placed file whose origin is
// gone (a moved ".temp" file) is renamed back to its origin instead of deleted, so a stored plan
// still finds its staged files.
enum class StagedOrigins { kDelete, kRestore };
void rollback(const CommandJournal& journal,
              platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps(),
              StagedOrigins staged = StagedOrigins::kDelete);

// Renames the backup (`DestinationPath`) back to the installed path (`SourcePath`).
// Success: no error, "rolled back backup: %s -> %s" logged; the installed path holds the backup's
// content and permission bits; no backup is left.
// Failure: the error; the installed path is unchanged and the backup stays.
Error backupRollback(const CommandRecord& entry,
                     platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps());

// Deletes the placed file (`DestinationPath`); `SourcePath` is not touched.
// Success: no error, "rolled back create: %s" logged. Failure: the error; the file stays.
Error creatorRollback(const CommandRecord& entry,
                      platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps());

// The clean-up of a normal start: every ".bak" file below `installRoot` (the executable's
// directory), at any depth, is deleted (BackUpManager::RemoveBackupFiles).
void RemoveBackupFiles(const std::string& installRoot);

}  // namespace lxu
