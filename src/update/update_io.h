// Putting the files of an update in place: each installed file is backed up, the new content moved
// or copied over it and verified by MD5, every step journaled; a failed run is rolled back. Also
// the copy of the live folder made before a download and the pruning of old version folders.
// Runs on the task that runs the update cycle or the stored-plan mode, one run at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "platform/replace_file_ops.h"
#include "update/common/in_use_retry.h"
#include "update/common/replace.h"
#include "update/common/replace_journal.h"
#include "update/common/replace_record.h"
#include "update/update_ipc.h"

namespace lxu {

class ExitBarrier;
class PlacedDigests;

// What a run uses besides the plan. Empty members mean the real thing.
struct ReplaceOptions {
  // File-system calls of backup, move and rollback; a call that meets a file in use is retried
  // (InUseRetryOps), waiting with `inUseSleep`.
  platform::ReplaceFileOps* fileOps = nullptr;
  InUseRetryOps::Sleep inUseSleep;
  // The staging folder deleted after a successful run (getDownloadTempPath).
  std::function<Result<std::string>()> stagingFolder;
  // Where the store of replace.json is looked for (NewReplaceManager); removed at every run's end.
  AppDataFolder appData;
  // Checked before the first record is handled; false makes the run a failed one without any
  // record being touched (the stored-plan mode confines a stored plan to the installation root,
  // and with release keys admits only staged files whose digests were verified, setting each
  // record's FileSha256).
  std::function<bool(UpdateRecord&)> admitPlan;
};

// True when a host is present (`Startup` is not empty).
bool isStartup(const Settings& settings);

// One replacement run over `plan`, journaling into `journal`. `host` is null when no host is
// present; progress and the completion notice go to it only when isStartup(settings). Holds a
// token of `barrier` from start to end, so a failing keep-alive waits before the process exits.
// Success (every record worked through): every handled destination holds its new content with its
// MD5 verified, each replaced file has its backup beside it under the ".bak" name, moved origins
// are gone, version folders below `installRoot` beyond `SaveCount` and the staging folder are
// deleted. A record whose move or copy failed is dropped; its destination keeps its old content.
// Failure (a backup failed or a placed file's MD5 differs): the journal is rolled back, so every
// destination handled holds its old content and permission bits again; version folders and the
// staging folder stay.
// In both cases, when the plan store can be found: the host is told "complete" and replace.json is
// removed. The plan's queue holds what was not handled; the journal keeps its entries.
void replaceUpdateFile(const Settings& settings, const std::string& installRoot, UpdateRecord& plan,
                       CommandJournal& journal, HostCalls* host, ExitBarrier& barrier,
                       const ReplaceOptions& options = {});

// Works through the plan's queue from the front. A record whose move or copy fails is dropped and
// its destination put back as it was at once (its backup renamed back, its CommandBackup entry
// dropped; a partial copy where nothing was deleted). True when the queue was worked through
// (dropped records included); false at the first failed backup (the record goes back to the end
// of the queue with TryCount raised by 1), the first placed file whose MD5 differs, or a backup
// that cannot be put back (the rest stays queued). Does not roll back.
// With `wal`, every step is written to it and flushed before it is made, and the placed files and
// their folders are flushed before true is returned; the folders are left to the flush of the
// commit line that must follow when that flush carries their renames (FlushCarriesEarlierRenames).
// With `ahead`, a placed file's check uses the digests taken of its staged file before its move,
// when it has them.
bool localFileReplace(const Settings& settings, UpdateRecord& plan, CommandJournal& journal,
                      HostCalls* host,
                      platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps(),
                      ReplaceJournalWriter* wal = nullptr, PlacedDigests* ahead = nullptr);

// Backs up an existing file at `path` and journals a CommandBackup. True when nothing was there or
// the backup was made; false (logged at Error) when a needed backup failed.
bool backupExistFile(const std::string& path, CommandJournal& journal,
                     platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps(),
                     ReplaceJournalWriter* wal = nullptr);

// Copies the live folder tree `source` to `destination` (the installed version's folder). The
// result of the copy is not reported.
void backupCurrentFolder(const std::string& source, const std::string& destination);

// Deletes the version folders below `root` that scanAndFilterDirs picks, logging each.
void removeMinimumVersionFolder(const std::string& root, const std::string& newVersion,
                                std::intptr_t saveCount);

// The names of the version folders below `root` older than `newVersion` beyond the `saveCount`
// newest, oldest first. An error when `root` cannot be listed or `newVersion` is not a number.
Result<std::vector<std::string>> scanAndFilterDirs(const std::string& root,
                                                   const std::string& newVersion,
                                                   std::intptr_t saveCount);

}  // namespace lxu
