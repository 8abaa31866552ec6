// Publishing a release: turns a release folder (the files of "current" for one version) into the
// packages and the manifest that the update server serves, in the layout of release_layout.h.
// Called from one thread; separate calls must not write the same output folder at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lxu::publish {

inline constexpr std::string_view kDefaultChannel = "stable";

struct PublishOptions {
  std::string product;
  // Four dot-separated numbers.
  std::string version;
  // The files as they are to lie in "current".
  std::string release_dir;
  std::string out_dir;
  // The address at which `out_dir` is served; a package's "zipurl" is
  // <base_url>/<product>/packages/<zipname> (segments percent-encoded).
  std::string base_url;
  // Empty, or four dot-separated numbers; written as "minversion".
  std::string min_version;
  // Written as "forceupdate": 1 when set, else 0.
  bool force_update = false;
  // Private key files (PKCS#8 PEM, Ed25519) that sign the manifests, each adding its own entry to
  // the ".sig" files (several while moving to a new key). Empty: nothing is signed and the
  // manifests are exactly those of an unsigned release.
  std::vector<std::string> signing_keys{};
  // With signing keys: "expires" is this many days (1 to 36500) after "published".
  int expires_days = 30;
  // With signing keys: written as "channel" (1 to 64 letters, digits, '.', '_', '-'); a client
  // installs only releases of its own channel. Each channel is published into its own `out_dir`.
  std::string channel = std::string(kDefaultChannel);
  // With signing keys: written as "rollback": true, which lets clients with a higher version
  // installed take this one; latest.json is then this manifest, whatever higher versions exist.
  bool rollback = false;
  // Deltas (deltas/ in the layout of release_layout.h) of every changed file from each distinct
  // content it had in the `deltas` highest versions already published in `out_dir` (other than
  // this one); 0 makes none, and the release is published exactly as without deltas.
  int deltas = 3;
  // The zstd level of the "zstd" deltas (1 to 22).
  int delta_level = 19;
  // A "bsdiff" delta is also tried, and the smaller kept, when the old and new files both have at
  // most this many bytes: the program needs about nine times the old file's memory. 0: never.
  std::uint64_t bsdiff_max_bytes = std::uint64_t{128} << 20;
  // The program that makes "bsdiff" deltas ("bsdiff OLD NEW PATCH"). When it is not there, only
  // "zstd" deltas are made and the report says so.
  std::string bsdiff_program = "/usr/bin/bsdiff";
  // With signing keys: builds of lxupdater itself offered in the manifest's "updater" member, as
  // (platform, program file): "linux-x86_64", "windows-x86" or "windows-x86_64". A program without
  // release keys is published as a copy stamped with the signing keys' public keys; its version is
  // read from the marker its build embeds. The file is served from
  // <out>/<product>/updaters/<platform>/<version>/<file name>.
  std::vector<std::pair<std::string, std::string>> updaters{};
  // The time of publishing; the system clock when empty. Tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

struct PublishProgress {
  // Packages are built first, one step per file; then deltas, one step per (file, old content)
  // pair, `bytes_*` counting the new file's size of each pair.
  enum class Stage { kPackages = 0, kDeltas = 1 };
  Stage stage = Stage::kPackages;
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
// Called once before the first step of each stage and after each step; the stage of deltas only
// when there is at least one pair.
using ProgressCallback = std::function<void(const PublishProgress&)>;

struct PublishReport {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // Packages built by this call, and packages that already existed and were kept as they were.
  std::vector<std::string> packages_written;
  std::vector<std::string> packages_reused;
  // Deltas made by this call, kept ones that already existed, and those made but not kept (larger
  // than 80 % of the file's package).
  std::vector<std::string> deltas_written;
  std::vector<std::string> deltas_reused;
  std::size_t deltas_dropped = 0;
  // Set when deltas were wanted but the bsdiff program was not found: only "zstd" ones were made.
  bool bsdiff_missing = false;
  std::string manifest_path;
  std::string latest_path;
  // The version that latest.json names after the call (another one when a newer version had
  // already been published).
  std::string latest_version;
  // Signed releases only: the manifest's "published" time and the ids of the keys that signed.
  std::string published;
  std::vector<std::string> key_ids;
};

// Publishes one version. The manifest lists every regular file below `release_dir` (sorted by
// path) with "path" = the version, then "/" and the file's folder inside the release when it is not
// at the top ("1.0.0.1/bin"), so that the updater finds the installed copy by replacing the
// version with "current" and stages the package under that path. Packages that already exist are
// neither rebuilt nor rewritten. The manifest and latest.json are replaced whole (written aside,
// then renamed), so a host serving the folder never sends a half-written one.
//
// With signing keys, the manifest also gives each file's "sha256" and "zipsha256", the "product",
// "channel" and "rollback" it is published as, and the times "published" (strictly later than that
// of the latest.json found, even when the clock is not; refused when that would put it more than a
// minute ahead of the clock) and "expires"; every manifest file written gets a detached signature
// "<file>.sig" (SignManifest over its exact bytes), renamed into place right after the manifest.
// Without signing keys a ".sig" left from an earlier signed publication of the same version is
// removed. When latest.json is a copy of a newer version's manifest, latest.json.sig is a copy of
// that manifest's ".sig" (or removed when it has none); a rollback's manifest is always latest.json.
//
// Fails, before anything is written, on a product name that cannot be a folder name, a version or
// minimum version that is not four numbers, an empty base URL, a missing release folder, a signing
// key that cannot be read or is not Ed25519, days of validity out of range, an invalid channel, or
// a channel other than the default or a rollback without signing keys; fails on an unreadable file
// or folder of the release, with the path in the message. After a failure packages already built
// stay (they are whole and reusable) and the manifests are unchanged.
Result<PublishReport> Publish(const PublishOptions& options, const ProgressCallback& progress = {});

}  // namespace lxu::publish
