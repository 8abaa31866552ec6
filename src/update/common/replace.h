// The store of the replacement plan: replace.json below <app-data>/<product>, written when the host
// defers an update and read back by the stored-plan mode. Runs on the one task that holds the plan;
// nothing guards the file against a second process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "update/common/replace_record.h"

namespace lxu {

// The folder below which the plan store looks for the product folder: by default the current
// user's application-data folder (GetAppDataPath), or a fixed folder given here (tests, tools).
class AppDataFolder {
 public:
  AppDataFolder() = default;
  explicit AppDataFolder(std::string path) : path_(std::move(path)) {}

  // The folder, or the error of looking up the user's one.
  Result<std::string> Get() const;

 private:
  std::optional<std::string> path_;
};

// <app-data>/<product>/replace.json. Fails with the app-data lookup's error, or with
// "save path is empty" when the product folder cannot be examined (it is not created here).
Result<std::string> getSaveFilePath(const std::string& product, const AppDataFolder& app_data = {});

class ReplaceManager {
 public:
  // A manager without a path; only NewReplaceManager's result is usable.
  ReplaceManager() = default;
  explicit ReplaceManager(std::string save_path) : savePath(std::move(save_path)) {}

  // The whole file. Errors: "save path is empty" when there is no file, "save path is not
  // readable" when it is not a regular file with a read bit, else the read error.
  Result<std::string> Get() const;

  // Makes `bytes` the whole content: created with mode 0644 when missing, truncated otherwise.
  // An existing file that is not writable (no write bit, or not a regular file) keeps its
  // content. A write failure is not reported; the next Get shows it.
  void Save(std::string_view bytes) const;

  // Deletes the file when it exists and is writable; a read-only plan stays. Result ignored.
  void Remove() const;

  const std::string& save_path() const { return savePath; }

 private:
  std::string savePath;
};

// A manager for getSaveFilePath's path. On failure no manager and that error; every caller then
// logs Warn "extract error: %v" and leaves the store alone.
Result<ReplaceManager> NewReplaceManager(const std::string& product,
                                         const AppDataFolder& app_data = {});

// The store step after the host answered Skip: encodes `record` and saves it to replace.json.
// Silent on success; Warn "extract error: %v" when the store cannot be located (nothing stored).
void StoreReplacePlan(const UpdateRecord& record, const std::string& product,
                      const AppDataFolder& app_data = {});

}  // namespace lxu
