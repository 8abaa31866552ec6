// The formats of a signed release, shared by the publisher that writes them and the updater that
// checks them: the detached signature file (".sig" beside a manifest), the key ids and public key
// texts, and the manifest's "published" and "expires" times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace lxu {

// One signature of a manifest, and the content of a ".sig" file: one entry per signing key.
struct ManifestSignature {
  // KeyId() of the key that signed.
  std::string keyid;
  // Base64 of the 64-byte Ed25519 signature over the manifest's exact bytes.
  std::string sig;
};
constexpr auto JsonFieldsOf(std::type_identity<ManifestSignature>) {
  return std::tuple{JsonField{"keyid", &ManifestSignature::keyid},
                    JsonField{"sig", &ManifestSignature::sig}};
}
struct SignatureFile {
  std::vector<ManifestSignature> signatures;
};
constexpr auto JsonFieldsOf(std::type_identity<SignatureFile>) {
  return std::tuple{JsonField{"signatures", &SignatureFile::signatures}};
}

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The first 8 bytes of SHA-256 over the 32-byte raw public key, as 16 lowercase hex digits.
std::string KeyId(std::string_view raw_public_key);
// "<keyid>:<base64 of the raw public key>": what keygen prints and the updater is built with.
std::string PublicKeyText(std::string_view raw_public_key);

// The times of a signed manifest ("published", "expires"): UTC, RFC 3339 with milliseconds,
// exactly "YYYY-MM-DDTHH:MM:SS.mmmZ" (years 0000 to 9999).
using ManifestTime = std::chrono::sys_time<std::chrono::milliseconds>;
std::string FormatManifestTime(ManifestTime time);
// nullopt unless `text` has exactly that form and names a valid date and time.
std::optional<ManifestTime> ParseManifestTime(std::string_view text);

// Standard base64 with padding, and lowercase hex. DecodeBase64: nullopt for anything but
// canonical padded base64.
std::string Base64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);
std::string Hex(std::string_view bytes);

}  // namespace lxu
