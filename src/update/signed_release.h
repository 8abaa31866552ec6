// Signed releases, for builds that name release keys (the CMake setting LXU_RELEASE_PUBLIC_KEYS):
// a manifest is trusted only with a detached Ed25519 signature by one of the keys, for this
// product and channel, before it expires, when it is not older than the newest one this
// installation accepted and offers no lower version unless it says so; its SHA-256
// digests then back the MD5 checks of packages, staged files and placed files. A build without
// keys never calls any of this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/update_info.h"
#include "update/common/replace.h"
#include "update/common/replace_record.h"

namespace lxu {

struct ReleaseKey {
  // 16 lowercase hexadecimal digits: the first 8 bytes of SHA-256 over `raw`.
  std::string id;
  // The 32-byte Ed25519 public key.
  std::string raw;
};

// Entries "<id>:<base64 of the raw key>" separated by ';' or ','. Fails on a malformed entry or an
// id that is not the key's own.
Result<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text);

// The keys this build was made with; empty when it names none.
const std::vector<ReleaseKey>& BuiltInReleaseKeys();

// Whether `offered` is lower (<0), the same (0) or higher (>0) than `installed`; nullopt when
// either is not a version.
std::optional<int> OrderVersions(const std::string& offered, const std::string& installed);

// Where the signature of the manifest at `query_address` is served: ".sig" after the path, the
// query unchanged.
std::string SignatureAddress(const std::string& query_address);

// What a manifest must answer: the updater's own product and channel, and the version installed.
struct ReleaseRequest {
  std::string product;
  std::string channel;
  std::string installed;
};

// One entry of the signed manifest's "updater" member: a build of lxupdater itself for one
// platform, served as the program file. Taken only as the signed manifest gives it; the self
// update checks every field before it uses one.
struct UpdaterEntry {
  std::string platform;
  std::string version;
  std::string url;
  std::int64_t size = -1;
  std::string md5;
  std::string sha256;
};

// A manifest that passed CheckSignedRelease.
struct SignedRelease {
  std::string key_id;
  std::string version;
  // As the manifest gives it, and in milliseconds since the Unix epoch.
  std::string published;
  std::int64_t published_ms = 0;
  // "published" lies further ahead of this machine's clock than kClockAllowanceMs: installable,
  // but not recorded, so that neither a publisher's wrong clock nor this one's locks out later
  // releases.
  bool ahead_of_clock = false;
  // One per manifest file, in manifest order.
  std::vector<UpdateFile> digests;  // only Sha256 and ZipSha256 are set
  // The manifest's signed "rollback", which also lets an updater entry go down a version.
  bool rollback = false;
  // The signed "updater" member, as given (empty when absent).
  std::vector<UpdaterEntry> updaters;
};

inline constexpr std::int64_t kClockAllowanceMs = 24LL * 60 * 60 * 1000;

// The newest "published" this installation accepted for one channel under the keys it trusts now,
// or none (0).
struct AcceptedRelease {
  std::string published;
  std::int64_t published_ms = 0;
  // The record could not be trusted (both copies damaged, or ahead of the clock): only a version
  // higher than the installed one is accepted until a release is recorded again.
  bool only_higher = false;
  // Why, for the log; empty when the record was read as it is (or there is none).
  std::string problem;
};

// Checks `manifest` (the bytes as served) against the signature document `signatures`
// ({"signatures":[{"keyid":..,"sig":..}]}) and `keys`, verifying at most one entry per key; then
// that it names the request's product and channel; then its "published" and "expires" against
// `now_ms` and `accepted`; then its version against the installed one (lower only with
// "rollback": true; higher only, when `accepted.only_higher`); then that every file has "sha256"
// and "zipsha256". The error names the reason, in one bounded line.
Result<SignedRelease> CheckSignedRelease(std::string_view manifest, std::string_view signatures,
                                         const std::vector<ReleaseKey>& keys,
                                         const ReleaseRequest& request, std::int64_t now_ms,
                                         const AcceptedRelease& accepted);

// Copies the signed digests onto the decoded manifest's files (same order and number, which
// CheckSignedRelease and the decoding both take from the same bytes).
void ApplySignedDigests(const SignedRelease& release, std::vector<UpdateFile>& files);

// The replay record: <app-data>/<product>/release.json and its copy release.copy.json, written in
// turn, each holding one entry per channel (its newest "published", the key that verified it and
// the set of keys trusted then) under a serial number and a SHA-256 of the rest. The newer valid
// copy wins. An entry made under another set of trusted keys does not count (a new key set starts
// afresh). No copy at all: none. Copies that exist but are all damaged, or an entry ahead of
// `now_ms` by more than kClockAllowanceMs: only_higher, with the problem named.
AcceptedRelease LoadAcceptedRelease(const std::string& product, const std::string& channel,
                                    const std::vector<ReleaseKey>& keys, std::int64_t now_ms,
                                    const AppDataFolder& app_data);
// Records `release` for the channel under `keys` unless the record already holds it; other
// channels' entries are kept. Each copy is replaced whole (written aside, flushed, renamed), the
// older one first, making the product folder when missing.
Error SaveAcceptedRelease(const std::string& product, const std::string& channel,
                          const std::vector<ReleaseKey>& keys, const AppDataFolder& app_data,
                          const SignedRelease& release);

// <app-data>/<product>/replace.verified.json, beside replace.json: the SHA-256 each record of a
// stored plan was verified to have when it was staged. Written whole like release.json.
Error StoreVerifiedPlan(const UpdateRecord& plan, const std::string& product,
                        const AppDataFolder& app_data);
void RemoveVerifiedPlan(const std::string& product, const AppDataFolder& app_data);
// True when every record of `plan` was verified when it was staged and its origin still has that
// SHA-256 (then each record's FileSha256 is set); otherwise false with one Error record naming the
// first file that fails ("stored plan not verified: %s" or "staged file changed since it was
// verified: %s").
bool AdmitVerifiedPlan(UpdateRecord& plan, const std::string& product,
                       const AppDataFolder& app_data);

}  // namespace lxu
