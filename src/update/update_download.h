// Download planning: which files of the offered version must be fetched and which can be copied
// from an installed version folder; the staging folder; and the counted passes that fetch and
// prove the packages. Runs on the task that holds the update cycle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "model/proxy_config.h"
#include "model/update_info.h"
#include "update/common/replace_record.h"
#include "update/resumable_download.h"
#include "utils/http.h"

namespace lxu {

// True when `path`, once cleaned, is `base` or lies below it (`allowEqual` false: strictly below).
bool LiesInside(const std::string& base, const std::string& path, bool allowEqual);

// The MD5 of each entry's live file, taken on two threads of their own from the moment this is
// made (so while the cycle copies "current"), for planning to use: the live files are read by
// the hash once, beside the copy, instead of after it. Nothing here changes a file.
class LiveDigests {
 public:
  LiveDigests(const std::vector<UpdateFile>& files, const std::string& version,
              const std::string& installRoot);
  // Stops, leaving the files being hashed unfinished or finishing them, and joins.
  ~LiveDigests();
  LiveDigests(const LiveDigests&) = delete;
  LiveDigests& operator=(const LiveDigests&) = delete;

  // The MD5 text of entry `index`'s live file as GetFileMD5 gives it; waits for it.
  std::string Get(size_t index);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

// The entries whose packages must be fetched, in manifest order: those whose live file (below
// `installRoot`/current) is missing or has another MD5. For each other entry whose version file
// (`installRoot`/Path/Name, inside `installRoot`) has the expected MD5, appends an OperateCopy
// record from it onto the live file to `plan`'s queue, in manifest order. Logs nothing; the
// installed files are hashed on two threads, or taken from `live` when given (made for the same
// `files`, `version` and `installRoot`). `fetchedLiveMd5`, when given, receives the live file's MD5
// for each entry returned, in the same order ("" where the live file is missing).
std::vector<UpdateFile> determineUpdateActions(const std::string& version,
                                               const std::vector<UpdateFile>& files,
                                               const std::string& installRoot, UpdateRecord& plan,
                                               LiveDigests* live = nullptr,
                                               std::vector<std::string>* fetchedLiveMd5 = nullptr);

// The staging folder "LxUpdateTemp" in `tempBase` (default: the system temporary folder), created
// private (0700) when missing. When that name is taken (a symbolic link, not a directory, or owned
// by another user; left as it is), the user's own folder beside it (UserStagingFolder) is made and
// checked the same way and returned instead, with a Warn once per process. When that is taken
// too, the random folder that staging_folder::PrivateStagingFolder keeps in `record` (see
// staging_folder.h) is returned, with a Warn once per process for each such folder; without a
// record (`record` empty) or when it fails, an error naming all three. Every caller gets the same
// answer, so the cycle, the clean-up after a successful run and the stored-plan mode name the same
// folder.
Result<std::string> getDownloadTempPath();
Result<std::string> getDownloadTempPath(const std::string& tempBase);
Result<std::string> getDownloadTempPath(const std::string& tempBase, const std::string& record);

// Fetches every entry's package into `staging` and proves it by ZipSize and ZipMd5, in at most
// three passes over the whole list; packages already staged and proven are kept, failing ones
// deleted. A transfer cut short leaves its ".part" beside the package, continued by the next
// request for it (in this pass, a later one or a later cycle; see resumable_download.h, whose
// retries `resume` sets). True when the last pass had no failure (at once, logging nothing, for an
// empty list). An entry whose package path would leave `staging` fails every pass without being
// fetched. `proven`, when given, is called with an entry's index each time its package is found
// proven.
bool downloadUpdateFiles(const std::string& staging, const std::vector<UpdateFile>& files,
                         const ProxyConfig& proxy, const HttpLimits& limits = {},
                         const std::function<void(size_t)>& proven = {},
                         const ResumeOptions& resume = {});

}  // namespace lxu
