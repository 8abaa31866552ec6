/*
 * Finds, reads, writes and deletes the stored replacement plan. The path is built from the
 * app-data folder and the product name, and a manager bound to it then does the file work. Lookup
 * errors travel up as results until the store step logs them, whereas failures to write or delete
 * are dropped. The file is examined afresh on each call, since the manager keeps nothing but the
 * path.
 */
#include "update/common/replace.h"

#include "base/json.h"
#include "base/logger.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"

namespace lxu {

Result<std::string> AppDataFolder::Get() const {
  if (path_) return {*path_, {}};
  return directory_wrapper::GetAppDataPath();
}

Result<std::string> getSaveFilePath(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> base = app_data.Get();
  if (!base.ok()) return {"", std::move(base.err)};
  const std::string folder = directory_wrapper::Join(base.value, product);
  // The product folder is not made here; it normally holds the log already.
  if (directory_wrapper::NotExists(folder)) return {"", Error("save path is empty")};
  return {directory_wrapper::Join(folder, "replace.json"), {}};
}

Result<ReplaceManager> NewReplaceManager(const std::string& product,
                                         const AppDataFolder& app_data) {
  Result<std::string> path = getSaveFilePath(product, app_data);
  if (!path.ok()) return {ReplaceManager(), std::move(path.err)};
  return {ReplaceManager(std::move(path.value)), {}};
}

Result<std::string> ReplaceManager::Get() const {
  if (!file_wrapper::Exists(savePath)) return {"", Error("save path is empty")};
  if (!file_wrapper::IsReadable(savePath)) return {"", Error("save path is not readable")};
  return file_wrapper::ReadAll(savePath);
}

void ReplaceManager::Save(std::string_view bytes) const {
  // A missing file passes this check and is created below; only an existing one that cannot be
  // written stops the save, with its content untouched.
  if (file_wrapper::Exists(savePath) && !file_wrapper::IsWritable(savePath)) return;
  Result<platform::UniqueFd> fd = platform::OpenForWriting(savePath, 0644);
  if (!fd.ok()) return;
  // Not reported: the next Get shows what is on disk.
  platform::WriteAll(fd.value.get(), bytes.data(), static_cast<std::intptr_t>(bytes.size()))
      .IgnoreError();
}

void ReplaceManager::Remove() const {
  if (file_wrapper::Exists(savePath) && file_wrapper::IsWritable(savePath)) {
    file_wrapper::Remove(savePath).IgnoreError();
  }
}

void StoreReplacePlan(const UpdateRecord& record, const std::string& product,
                      const AppDataFolder& app_data) {
  // Encoding comes first, so a record that cannot be encoded returns before the store is even
  // looked up and an earlier plan stays as it was.
  Result<std::string> bytes = Serialize(record);
  if (!bytes.ok()) return;  // Serialize has logged why.
  Result<ReplaceManager> manager = NewReplaceManager(product, app_data);
  if (!manager.ok()) {
    Log().Warnf("extract error: %v", manager.err);
    return;
  }
  manager.value.Save(bytes.value);
}

}  // namespace lxu
