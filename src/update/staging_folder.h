// The staging folder of last resort. Another user who holds both guessable staging names (the
// shared one and this user's own) would otherwise stop this user's updates for good; the packages
// then go to a folder made at a random name, and its path is kept in a small record in the
// product's app-data folder (beside replace.json) so that the later cycles, the clean-up after a
// successful run and the stored-plan mode (-handle 1) all name the same folder.
// Runs on the task that holds the update cycle or the stored-plan mode; one process per user.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "update/common/replace.h"

namespace lxu::staging_folder {

// The record's name in <app-data>/<product>, and the most bytes read of it.
inline constexpr char kRecordName[] = "staging-folder";
inline constexpr std::size_t kMaxRecord = 4096;

// <app-data>/<product>/staging-folder, or the app-data lookup's error. Nothing is examined.
Result<std::string> RecordPath(const std::string& product, const AppDataFolder& app_data = {});

// The folder the record at `record` names, when it names one this user could have made in
// `tempBase`: the record is a regular file (not a link) of at most kMaxRecord bytes whose whole
// text, less one line end, is staging_layout::RandomStagingPrefix(tempBase, userTag) followed by
// platform::kUniqueSuffixMin to kUniqueSuffixMax ASCII letters and digits. "" with no error when
// there is no record; "" and an error saying why the content is not trusted otherwise. Reads only.
Result<std::string> ReadRecord(const std::string& record, const std::string& tempBase,
                               const std::string& userTag);

// The random staging folder for `tempBase`. The recorded folder when it is still there and passes
// platform::EnsurePrivateDirectory (this user's own directory, not a link). Otherwise a new one,
// made by platform::CreateUniquePrivateDirectory at RandomStagingPrefix(tempBase, userTag),
// checked the same way and written to the record (replaced whole through a file beside it, mode
// 0600; the product folder is made 0700 when missing). A recorded folder that is gone is not made
// again at its name, which others have seen listed: a new one is made. Logs Warn for a record
// whose content was not trusted and for a recorded folder refused; the caller announces the
// fallback itself.
// Failure (the folder cannot be made or checked, `record` is empty, or the record cannot be
// written): an error saying why. A folder made and checked by this call whose record cannot be
// written is removed again, so that a cycle every few minutes cannot leave one behind each time.
Result<std::string> PrivateStagingFolder(const std::string& tempBase, const std::string& userTag,
                                         const std::string& record);

}  // namespace lxu::staging_folder
