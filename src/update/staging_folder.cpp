#include "update/staging_folder.h"

#include <string_view>

#include "base/logger.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/private_dir.h"
#include "platform/replace_file_ops.h"
#include "update/staging_layout.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"

namespace lxu::staging_folder {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Replaces the record whole: a reader finds the old path, the new one or none, never half of one.
Error WriteRecord(const std::string& record, const std::string& folder) {
  const std::string parent = directory_wrapper::Dir(record);
  if (Error err = platform::CreateDirectories(parent, 0700); !err.ok()) return err;
  if (Error err = file_wrapper::ReplaceWhole(record, folder + "\n", 0600, true); !err.ok())
    return err;
  // Lost in a power cut, the record only costs a new folder: its folder's flush may fail.
  platform::SyncDirectory(parent).IgnoreError();
  return {};
}

}  // namespace

Result<std::string> RecordPath(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> base = app_data.Get();
  if (!base.ok()) return base;
  return {directory_wrapper::Join(directory_wrapper::Join(base.value, product), kRecordName), {}};
}

Result<std::string> ReadRecord(const std::string& record, const std::string& tempBase,
                               const std::string& userTag) {
  Result<platform::FileStatus> status = platform::Lstat(record);
  if (!status.ok()) {
    if (status.err.IsNotFound()) return {"", {}};
    return {"", status.err};
  }
  if (status.value.type != platform::FileType::kRegular) return {"", Error("not a regular file")};
  if (status.value.size < 0 || static_cast<std::size_t>(status.value.size) > kMaxRecord)
    return {"", Error("larger than " + std::to_string(kMaxRecord) + " bytes")};
  Result<std::string> bytes = file_wrapper::ReadAll(record);
  if (!bytes.ok()) return {"", bytes.err};
  // Whatever the file says, only a name this user's own fallback could have given is taken: one
  // directly inside the temporary folder, with the prefix and a plain random part.
  std::string_view text = bytes.value;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::string prefix = staging_layout::RandomStagingPrefix(tempBase, userTag);
  if (text.size() > kMaxRecord || !text.starts_with(prefix))
    return {"", Error("does not name a folder " + prefix + "*")};
  const std::string_view suffix = text.substr(prefix.size());
  if (suffix.size() < platform::kUniqueSuffixMin || suffix.size() > platform::kUniqueSuffixMax)
    return {"", Error("does not name a folder " + prefix + "*")};
  for (const char c : suffix) {
    if (!IsAsciiAlnum(c)) return {"", Error("does not name a folder " + prefix + "*")};
  }
  return {std::string(text), {}};
}

Result<std::string> PrivateStagingFolder(const std::string& tempBase, const std::string& userTag,
                                         const std::string& record) {
  if (record.empty()) return {"", Error("no record to keep a private folder's name in")};
  Result<std::string> recorded = ReadRecord(record, tempBase, userTag);
  if (!recorded.ok()) {
    Log().Warnf("staging folder record %s ignored (%v)", record, recorded.err);
  } else if (!recorded.value.empty()) {
    // Gone (the clean-up after a successful run removes it): a new name, not this one again.
    Result<platform::FileStatus> there = platform::Lstat(recorded.value);
    if (there.ok() || !there.err.IsNotFound()) {
      const platform::PrivateDirectoryCheck check =
          platform::EnsurePrivateDirectory(recorded.value);
      if (check.err.ok()) return recorded;
      Log().Warnf("recorded staging folder %s refused (%v)", recorded.value, check.err);
    }
  }

  Result<std::string> made = platform::CreateUniquePrivateDirectory(
      staging_layout::RandomStagingPrefix(tempBase, userTag));
  if (!made.ok()) return made;
  // Checked as the fixed names are, whatever the creation promised.
  const platform::PrivateDirectoryCheck check = platform::EnsurePrivateDirectory(made.value);
  if (!check.err.ok()) return {"", check.err};
  if (Error err = WriteRecord(record, made.value); !err.ok()) {
    // Unremembered, the folder would be one more left behind each cycle.
    platform::RemoveEmptyDirectory(made.value).IgnoreError();
    return {"", Error::Wrap("record " + record + ": ", err)};
  }
  return made;
}

}  // namespace lxu::staging_folder
