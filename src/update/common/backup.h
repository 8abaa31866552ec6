// Backups of installed files: an installed file is renamed to its backup (the same path with
// ".bak" appended) before new content takes its place; old backups are deleted at a normal start.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/replace_file_ops.h"

namespace lxu {

inline constexpr const char* kBackupSuffix = ".bak";

class BackUpManager {
 public:
  // `ops` must outlive the manager.
  explicit BackUpManager(platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps())
      : ops_(&ops) {}

  // Renames `path` to `path` + `suffix`, replacing an older backup of that name.
  // Success: the backup path; nothing is left at `path`; the backup keeps the file's permission
  // bits (the owner's write bit is added only for the rename).
  // Failure: no path and the error, logged at Error ("error changing file permissions: %v" or
  // "error backing up file: %s -> %s: %v"); the file stays at `path` with its permission bits.
  Result<std::string> Backup(const std::string& path, const std::string& suffix);

  // Deletes every file whose name ends in `suffix` in `directory` and below, at any depth, after
  // creating the directory when missing. Directories named so stay; links to directories are not
  // followed. Each deletion and each failure is logged; nothing is returned.
  void RemoveBackupFiles(const std::string& directory, const std::string& suffix);

 private:
  platform::ReplaceFileOps* ops_;
};

inline BackUpManager NewBackUpManager(
    platform::ReplaceFileOps& ops = platform::DefaultReplaceFileOps()) {
  return BackUpManager(ops);
}

}  // namespace lxu
