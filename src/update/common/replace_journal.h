// The write-ahead journal of a replacement run: <app-data>/<product>/replace.journal, beside
// replace.json. It names the version, then every backup, move or copy before it is made (each as
// it comes, or all of them up front), and ends with a commit line once the whole queue went
// through, so a run cut short by a kill, a crash or a power cut can be rolled back at the next
// start. Used by the one task that runs the replacement or the start-up replay.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/file_ops.h"
#include "update/common/replace.h"
#include "update/common/replace_record.h"

namespace lxu {

inline constexpr const char* kJournalFileName = "replace.journal";

// <app-data>/<product>/replace.journal, with the errors of getSaveFilePath.
Result<std::string> getJournalFilePath(const std::string& product,
                                       const AppDataFolder& app_data = {});

// The journal file as one run writes it. A default-made writer is disabled: every call succeeds
// and writes nothing (the app-data folder could not be found).
class ReplaceJournalWriter {
 public:
  ReplaceJournalWriter() = default;
  explicit ReplaceJournalWriter(std::string path) : path_(std::move(path)) {}

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Creates the file with the version line and flushes it and its folder. Fails, writing nothing,
  // when a journal file is already there.
  Error Begin(const std::string& version);
  // As Begin, followed by every step the run will make, in the order it will make them, all in
  // one flush: Append then only checks that its step is the next one announced.
  Error BeginUpFront(const std::string& version, const CommandJournal& steps);
  // Appends the step about to be made and flushes the file; only then may the step be made. After
  // BeginUpFront, fails for any step but the next one announced (it must then not be made).
  Error Append(const CommandRecord& entry);
  // Appends the commit line and flushes: from now on the run is not undone at the next start.
  Error Commit();
  // Deletes the file and, when `flush_folder`, flushes its folder so the deletion survives a power
  // cut. The writer is disabled afterwards.
  Error Remove(bool flush_folder = true);

 private:
  // Creates the file with the version line and `steps`, flushed with its folder.
  Error Open(const std::string& version, const CommandJournal& steps);
  // Appends `line` and its line end, flushed.
  Error WriteLine(const std::string& line);
  // Appends `bytes` without a flush.
  Error Write(const std::string& bytes);

  std::string path_;
  platform::UniqueFd fd_;
  // The steps announced by BeginUpFront, and how many of them were made.
  CommandJournal announced_;
  size_t made_ = 0;
  bool up_front_ = false;
};

// What a journal file holds.
struct LoadedJournal {
  std::string UpdateVersion;
  CommandJournal Entries;
  // The commit line was written: the run completed and needs no undoing.
  bool Committed = false;
};

// Reads a journal. A last line without its newline is a write cut short by a power cut: the step
// it announces was never begun, so it is dropped (an empty file, or a torn first line, reads as a
// journal without entries). Any other line that does not read as the head,
// an entry or the commit line makes the whole file an error (it is then kept as it is).
Result<LoadedJournal> LoadJournal(const std::string& path);

}  // namespace lxu
