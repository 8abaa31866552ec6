#include "update/common/replace_journal.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/kill_point.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/parallel.h"

namespace lxu {

namespace {

// The first line: the version the run installs.
struct JournalHead {
  std::string UpdateVersion;
};
constexpr auto JsonFieldsOf(std::type_identity<JournalHead>) {
  return std::tuple{JsonField{"UpdateVersion", &JournalHead::UpdateVersion}};
}

// The last line of a run that went through.
struct JournalCommit {
  bool Committed = false;
};
constexpr auto JsonFieldsOf(std::type_identity<JournalCommit>) {
  return std::tuple{JsonField{"Committed", &JournalCommit::Committed}};
}


bool ValidEntry(const CommandRecord& entry) {
  return (entry.Operation == UpdateFileCommand::CommandBackup ||
          entry.Operation == UpdateFileCommand::CommandCreate) &&
         !entry.SourcePath.empty() && !entry.DestinationPath.empty();
}

}  // namespace

Result<std::string> getJournalFilePath(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> plan = getSaveFilePath(product, app_data);
  if (!plan.ok()) return plan;
  // As text: std::filesystem reads a narrow path in the ANSI code page on Windows.
  return {directory_wrapper::Join(directory_wrapper::Dir(plan.value), kJournalFileName), {}};
}

Error ReplaceJournalWriter::Begin(const std::string& version) { return Open(version, {}); }

Error ReplaceJournalWriter::Open(const std::string& version, const CommandJournal& steps) {
  if (!enabled()) return {};
  // A journal left by an earlier run (one that could not be read at start) still guards backups
  // that a new run would overwrite.
  if (Result<platform::FileStatus> there = platform::Lstat(path_);
      there.ok() || !there.err.IsNotFound())
    return Errorf("journal %s of an earlier run is still there", path_);
  platform::KillPoint();
  Result<platform::UniqueFd> fd = platform::OpenForWriting(path_, 0644);
  if (!fd.ok()) return fd.err;
  fd_ = std::move(fd.value);
  Result<std::string> head = Serialize(JournalHead{version});
  if (!head.ok()) return head.err;
  std::string lines = head.value;
  for (const CommandRecord& step : steps) {
    Result<std::string> line = Serialize(step);
    if (!line.ok()) return line.err;
    lines += "\n" + line.value;  // the last one is ended below
  }
  if (Error err = Write(lines + "\n"); !err.ok()) return err;
  // Its lines and the file's name, both needed before the first step, in one wait on the device
  // instead of two in a row.
  Error flushed[2];
  const std::string folder = directory_wrapper::Dir(path_);
  ParallelFor(2, 2, [&](size_t i) {
    flushed[i] = i == 0 ? platform::SyncWritten(fd_.get()) : platform::SyncDirectory(folder);
  });
  return !flushed[0].ok() ? std::move(flushed[0]) : std::move(flushed[1]);
}

Error ReplaceJournalWriter::BeginUpFront(const std::string& version, const CommandJournal& steps) {
  if (Error err = Open(version, steps); !err.ok()) return err;
  announced_ = steps;
  made_ = 0;
  up_front_ = true;
  return {};
}

Error ReplaceJournalWriter::Append(const CommandRecord& entry) {
  if (!enabled()) return {};
  if (up_front_) {
    // Only the next step announced: a backup left out (its file went away since) would let the
    // replay take the placed file for one that was never placed.
    const bool next = made_ < announced_.size() &&
                      announced_[made_].Operation == entry.Operation &&
                      announced_[made_].SourcePath == entry.SourcePath &&
                      announced_[made_].DestinationPath == entry.DestinationPath;
    if (!next)
      return Errorf("journal %s: step %s -> %s is not the next one announced", path_,
                    entry.SourcePath, entry.DestinationPath);
    ++made_;
    return {};
  }
  Result<std::string> line = Serialize(entry);
  if (!line.ok()) return line.err;
  return WriteLine(line.value);
}

Error ReplaceJournalWriter::Commit() {
  if (!enabled()) return {};
  Result<std::string> line = Serialize(JournalCommit{true});
  if (!line.ok()) return line.err;
  return WriteLine(line.value);
}

Error ReplaceJournalWriter::Remove(bool flush_folder) {
  if (!enabled()) return {};
  fd_ = platform::UniqueFd();
  platform::KillPoint();
  const std::string path = std::exchange(path_, std::string());
  if (std::remove(path.c_str()) != 0) return Errorf("remove %s failed", path);
  return flush_folder ? platform::SyncDirectory(directory_wrapper::Dir(path)) : Error{};
}

Error ReplaceJournalWriter::WriteLine(const std::string& line) {
  if (Error err = Write(line + "\n"); !err.ok()) return err;
  return platform::SyncWritten(fd_.get());
}

Error ReplaceJournalWriter::Write(const std::string& bytes) {
  if (!fd_.valid()) return Errorf("journal %s is not open", path_);
  platform::KillPoint();
  return platform::WriteAll(fd_.get(), bytes.data(), static_cast<std::intptr_t>(bytes.size()));
}

Result<LoadedJournal> LoadJournal(const std::string& path) {
  Result<std::string> read = file_wrapper::ReadAll(path);
  if (!read.ok()) return {{}, read.err};
  const std::string& content = read.value;

  LoadedJournal loaded;
  size_t start = 0;
  bool head = true;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    // A torn last line announced a step that was never begun.
    if (end == std::string::npos) break;
    const std::string_view line(content.data() + start, end - start);
    const size_t number = static_cast<size_t>(std::count(content.begin(),
                                                         content.begin() + static_cast<std::ptrdiff_t>(start), '\n')) + 1;
    start = end + 1;
    if (loaded.Committed) return {{}, Errorf("journal %s: line %d after the commit line", path, number)};
    if (head) {
      Result<JournalHead> parsed = Deserialize<JournalHead>(line);
      if (!parsed.ok()) return {{}, Errorf("journal %s: line %d: %w", path, number, parsed.err)};
      if (parsed.value.UpdateVersion.empty())
        return {{}, Errorf("journal %s: line %d names no version", path, number)};
      loaded.UpdateVersion = parsed.value.UpdateVersion;
      head = false;
      continue;
    }
    Result<JournalCommit> commit = Deserialize<JournalCommit>(line);
    if (commit.ok() && commit.value.Committed) {
      loaded.Committed = true;
      continue;
    }
    Result<CommandRecord> entry = Deserialize<CommandRecord>(line);
    if (!entry.ok()) return {{}, Errorf("journal %s: line %d: %w", path, number, entry.err)};
    if (!ValidEntry(entry.value))
      return {{}, Errorf("journal %s: line %d is not a journal entry", path, number)};
    loaded.Entries.push_back(std::move(entry.value));
  }
  // Cut short while its first line was written: no step had begun.
  if (head && content.find('\n') != std::string::npos)
    return {{}, Errorf("journal %s names no version", path)};
  return {std::move(loaded), {}};
}

}  // namespace lxu
