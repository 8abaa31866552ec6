// Signed releases: the Ed25519 keys of lxu-publish and the detached signature files (".sig") of
// the manifests it writes. The updater checks a manifest against the public key texts built into
// it; these functions are also what tests use to make and check signed releases.
// Stateless apart from the key objects; safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/release_signature.h"

// OpenSSL's key type, without its headers.
typedef struct evp_pkey_st EVP_PKEY;

namespace lxu::publish {

// What keygen writes into its folder.
inline constexpr std::string_view kPrivateKeyFile = "release-signing.pem";
inline constexpr std::string_view kPublicKeyFile = "release-signing.pub.pem";

// A private Ed25519 signing key. Default-constructed: no key (only the target of a failed load).
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // Reads a PKCS#8 PEM private key; fails, naming the file, when it cannot be read or is not an
  // Ed25519 key.
  static Result<SigningKey> Load(const std::string& pem_path);

  // The 32-byte raw public key, its KeyId() and its PublicKeyText().
  const std::string& raw_public_key() const { return raw_public_key_; }
  const std::string& key_id() const { return key_id_; }
  std::string public_key_text() const { return PublicKeyText(raw_public_key_); }

  // The 64-byte Ed25519 signature over `bytes`.
  Result<std::string> Sign(std::string_view bytes) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::string raw_public_key_;
  std::string key_id_;
};

// Creates a new key pair in `dir` (created when missing): kPrivateKeyFile, PKCS#8 PEM, created with
// mode 0600 so that it is never readable by others, and kPublicKeyFile, SubjectPublicKeyInfo PEM.
// Refuses, writing nothing, when the private key file already exists. On failure nothing new is
// left behind. Returns the public key text.
Result<std::string> GenerateSigningKey(const std::string& dir);

// The content of the ".sig" file of a manifest whose exact bytes are `manifest`: one entry per key,
// in the order given. Fails when `keys` is empty or a key cannot sign.
Result<std::string> SignManifest(std::string_view manifest, const std::vector<SigningKey>& keys);

}  // namespace lxu::publish
