// Files the updater keeps for itself below <app-data>/<product>: replaced whole (a reader sees the
// old content or the new, also after a crash) and private to the user, and read back with a bound,
// since another program may have put anything there. Stateless; safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/common/replace.h"

namespace lxu {

// <app-data>/<product>/<name>, or the app-data lookup's error. Nothing is created.
Result<std::string> ProductStoreFile(const std::string& product, const AppDataFolder& app_data,
                                     std::string_view name);

// Makes `bytes` the whole content of `path`: written beside it (mode 0600), flushed, renamed over
// it, the folder (made 0700 when missing) flushed. On failure `path` is as it was.
Error ReplaceWhole(const std::string& path, std::string_view bytes);

// The whole content of `path`. A missing file is a not-found error; a file longer than `max_bytes`
// is an error without being read.
Result<std::string> ReadBounded(const std::string& path, std::int64_t max_bytes);

}  // namespace lxu
