// The deltas of a release: for a file whose content changed, binary deltas that make the new
// content from each content the file had in earlier published versions, stored by content in the
// output folder's deltas/ (release_layout.h). Called from one thread, as Publish is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/update_info.h"

namespace lxu::publish {

// The whole content of a file; an error names it.
Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);

// One earlier content of a file, as an earlier manifest names it.
struct EarlierContent {
  std::string md5;
  // -1 when the manifest gives none.
  std::int64_t size = -1;
  // Its package in the output folder.
  std::string package;
};

// The distinct earlier contents (by MD5) of every file, keyed by the file's path inside the release
// ("bin/core.so"), from the manifests of the `count` highest versions published for the product
// other than `version`, in that order. An entry whose MD5 is not 32 hex digits or whose path does
// not lie below its version is passed over. Errors: a manifest that cannot be read or parsed, with
// its path; no product folder or no earlier version is no error but an empty map.
Result<std::map<std::string, std::vector<EarlierContent>>> FindEarlierContents(
    const std::string& out, const std::string& product, const std::string& version, int count);

struct DeltaSettings {
  int level = 19;
  std::uint64_t bsdiff_max_bytes = 0;
  // Empty: no "bsdiff" deltas.
  std::string bsdiff_program;
};

// The new file of one delta.
struct DeltaTarget {
  // Where it lies, its path inside the release, and its content and SHA-256.
  std::string source;
  std::string relative;
  std::span<const std::uint8_t> content;
  std::string sha256;
  // The size of its package: a delta is kept only when it is at most 80 % of it.
  std::uint64_t package_size = 0;
};

struct DeltaOutcome {
  // Unset when the delta was not kept. Its "url" is left to the caller.
  std::optional<UpdateDelta> delta;
  // The delta file, relative to the deltas folder ("bin/core.so/<from>-<to>.zstd").
  std::string relative;
  bool reused = false;
};

// Makes (or finds, when a delta of the same pair already lies in `deltas_dir`) the delta of
// `target` from `base`: "zstd" always, "bsdiff" too when both files are non-empty and within
// `settings.bsdiff_max_bytes`, keeping the smaller (then "zstd" on a tie). The old content is
// unpacked from its package into `scratch_dir` and must have the MD5 and size the manifest gave.
// The kept delta is applied back to the old content and must give `target` exactly. It is named
// "<from sha256>-<to sha256>.<format>" below "<deltas_dir>/<target.relative>/" and appears there
// only by rename, so a delta that exists is whole. A delta larger than 80 % of the package is not
// kept (nor written). Errors name the file; what lies in `scratch_dir` is the caller's to remove.
Result<DeltaOutcome> MakeDelta(const std::string& deltas_dir, const std::string& scratch_dir,
                               const DeltaSettings& settings, const DeltaTarget& target,
                               const EarlierContent& base);

}  // namespace lxu::publish
