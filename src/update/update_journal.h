// The write-ahead journal around a replacement run, and its replay at the start of a process: a run
// that was cut short (killed, crashed, power lost) is rolled back before anything else touches the
// installation. Runs on the task that runs the replacement, or at start before any other task.
#pragma once

#include <set>
#include <string>

#include "platform/replace_file_ops.h"
#include "update/common/replace.h"
#include "update/common/replace_journal.h"
#include "update/common/replace_record.h"
#include "utils/error.h"

namespace lxu {

// The journal writer of one run. When the app-data folder or the product folder cannot be found
// the writer is disabled and the run goes on without a journal (Warn, once per process).
ReplaceJournalWriter OpenReplaceJournal(const std::string& product, const AppDataFolder& app_data);

// Flushes every origin the plan will move or copy, so content verified by MD5 is on the device
// before any rename makes it live. Origins that are missing are left to the run to report.
void SyncPlanOrigins(const UpdateRecord& plan);

// Flushes grouped until the commit: the folders whose entries a run renamed, and the files it
// copied. One flush per folder, however many files were placed in it.
class PendingFlushes {
 public:
  void AddFolderOf(const std::string& path);
  void AddFile(const std::string& path);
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
