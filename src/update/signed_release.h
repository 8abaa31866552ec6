// Signed releases, for builds that name release keys (the CMake setting LXU_RELEASE_PUBLIC_KEYS):
// a manifest is trusted only with a detached Ed25519 signature by one of the keys, before it
// expires, and when it is not older than the newest one this installation accepted; its SHA-256
// digests then back the MD5 checks of packages, staged files and placed files. A build without
// keys never calls any of this.
#pragma once

#include <cstdint>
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

// Where the signature of the manifest at `query_address` is served: ".sig" after the path, the
// query unchanged.
std::string SignatureAddress(const std::string& query_address);

// A manifest that passed CheckSignedRelease.
struct SignedRelease {
  std::string key_id;
  // As the manifest gives it, and in milliseconds since the Unix epoch.
  std::string published;
  std::int64_t published_ms = 0;
  // One per manifest file, in manifest order.
  std::vector<UpdateFile> digests;  // only Sha256 and ZipSha256 are set
};

// The newest "published" this installation accepted, or none (0).
struct AcceptedRelease {
  std::string published;
  std::int64_t published_ms = 0;
};

// Checks `manifest` (the bytes as served) against the signature document `signatures`
// ({"signatures":[{"keyid":..,"sig":..}]}) and `keys`, then its "published" and "expires" against
// `now_ms` and `accepted`, then that every file has "sha256" and "zipsha256". The error names the
// reason.
Result<SignedRelease> CheckSignedRelease(std::string_view manifest, std::string_view signatures,
                                         const std::vector<ReleaseKey>& keys, std::int64_t now_ms,
                                         const AcceptedRelease& accepted);

// Copies the signed digests onto the decoded manifest's files (same order and number, which
// CheckSignedRelease and the decoding both take from the same bytes).
void ApplySignedDigests(const SignedRelease& release, std::vector<UpdateFile>& files);

// <app-data>/<product>/release.json. Loading: none when the file does not exist; an unreadable or
// damaged file is an error. Saving replaces it whole (written aside, flushed, renamed), making the
// product folder when missing.
Result<AcceptedRelease> LoadAcceptedRelease(const std::string& product,
                                            const AppDataFolder& app_data);
Error SaveAcceptedRelease(const std::string& product, const AppDataFolder& app_data,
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
