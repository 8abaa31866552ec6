// The write-ahead journal around a replacement run, and its replay at the start of a process: a run
// that was cut short (killed, crashed, power lost) is rolled back before anything else touches the
// installation. Runs on the task that runs the replacement, or at start before any other task.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "platform/replace_file_ops.h"
#include "update/common/replace.h"
#include "update/common/replace_journal.h"
#include "update/common/replace_record.h"

namespace lxu {

// The journal writer of one run. When the app-data folder or the product folder cannot be found
// the writer is disabled and the run goes on without a journal (Warn, once per process).
ReplaceJournalWriter OpenReplaceJournal(const std::string& product, const AppDataFolder& app_data);

// The steps of `plan` in the order its run makes them (the backup of each destination that exists,
// then its move or copy), when one flush of them all before the first step can stand for a flush
// before each: a cut-short run then leaves only states the rollback tells apart by what is on disk.
// That needs a file system that makes renames durable in the order they were made (ext3, ext4,
// XFS, btrfs; NTFS, ReFS) under every destination, and a plan whose files no two records share:
// every origin of a move present and touched by no other record, no destination twice, no backup
// file there yet. Nothing otherwise: the run then journals each step as it comes.
std::optional<CommandJournal> StepsToAnnounceUpFront(const UpdateRecord& plan);
// Whether the file system holding `folder` makes renames durable in the order they were made.
bool KeepsRenamesInOrder(const std::string& folder);
// Whether a flush of `file` also makes durable every rename made before it in each of `folders`:
// they share its file system, and that one keeps all its metadata in one log written in order
// (ext3, ext4, XFS). Not btrfs, whose flush of a file logs that file alone.
bool FlushCarriesEarlierRenames(const std::string& file, const std::set<std::string>& folders);

// Flushes every origin the plan will move or copy, so content verified by MD5 is on the device
// before any rename makes it live. Origins that are missing are left to the run to report.
void SyncPlanOrigins(const UpdateRecord& plan);

// Flushes grouped until the commit: the folders whose entries a run renamed, and the files it
// copied. One flush per folder, however many files were placed in it; the flushes of a kind are
// issued together, so the file system can serve them with a few journal commits.
class PendingFlushes {
 public:
  void AddFolderOf(const std::string& path);
  void AddFile(const std::string& path);
  // Drops the folders when the flush of `file`, to come after Flush, makes their renames durable
  // anyway (FlushCarriesEarlierRenames); files stay.
  void LeaveFoldersTo(const std::string& file);
  // Flushes everything added; the first error, after trying all.
  Error Flush();

 private:
  std::set<std::string> folders_;
  std::set<std::string> files_;
};

// The replay at start. When a journal without its commit line exists, its entries are rolled
// back (placed files whose ".temp" origin is gone are renamed back to it, so a stored plan stays
// applicable), Warn "interrupted update rolled back: %s" names the version, and the journal is
// flushed away. A committed journal is simply deleted. True when the ".bak" clean-up may run;
// false when the journal cannot be read: it is kept, Error is logged, and no backup may go.
bool ReplayInterruptedUpdate(const std::string& product, const AppDataFolder& app_data,
                             platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps());

}  // namespace lxu
