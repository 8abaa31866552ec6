// Updating files by delta: an entry whose live file has exactly the content one of its deltas
// starts from gets that delta, applied beside its target as the ".temp" its package would unpack
// to, verified the same way and queued as the same move. Any failure removes what it wrote and
// leaves the entry to its package. Runs on the task that holds the update cycle.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/proxy_config.h"
#include "model/update_info.h"
#include "update/common/replace_record.h"
#include "utils/http.h"

namespace lxu {

// The largest old file a delta may start from: the old file is mapped whole, and the address
// space of a 32-bit process is small.
inline constexpr std::uint64_t kMaxDeltaBase =
    sizeof(void*) == 4 ? std::uint64_t{512} << 20 : std::uint64_t{1} << 30;

struct DeltaOptions {
  std::uint64_t max_base_size = kMaxDeltaBase;
};

// The deltas that failed in this process, by URL: none is tried twice.
using FailedDeltas = std::set<std::string>;

// The delta of `file` to use for a live file of `liveMd5` and `liveSize`, or null: its format is
// known, its base has that MD5 and size and fits `options`, its own digests are well formed, it is
// smaller than the package, and it has not failed before.
const UpdateDelta* ChooseDelta(const UpdateFile& file, const std::string& liveMd5,
                               std::int64_t liveSize, const DeltaOptions& options,
                               const FailedDeltas& failed);

// For each entry of `fetch` (with `liveMd5` its live file's MD5, as planning found it) that has a
// delta to use: fetches it into `staging`/deltas, proves it by size and digests, maps the live
// file and checks it once more against the delta's base, applies it into the entry's ".temp",
// verifies that like an unpacked file and queues the same move record on `plan`. A staged file
// already right is queued without a delta. Returns, in order, the entries left to their packages:
// those without a delta and those whose delta failed (a Warn line each; the delta, the staged file
// and the delta's URL go into `failed`).
std::vector<UpdateFile> ApplyDeltas(const std::vector<UpdateFile>& fetch,
                                    const std::vector<std::string>& liveMd5,
                                    const std::string& version, const std::string& staging,
                                    const std::string& installRoot, UpdateRecord& plan,
                                    const ProxyConfig& proxy, const HttpLimits& limits,
                                    FailedDeltas& failed, const DeltaOptions& options = {});

}  // namespace lxu
