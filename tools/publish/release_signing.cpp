/*
 * Makes Ed25519 key pairs, loads private keys from PEM files and signs manifests with them through
 * OpenSSL. GenerateSigningKey encodes a new pair in memory and then writes the two files;
 * SigningKey::Load reads a private key and works out its public key and id; SignManifest has each
 * loaded key sign the same bytes and gathers the signatures into one file text. Failures come back
 * as errors in the result, many with a reason from OpenSSL's per-thread error queue.
 */
#include "publish/release_signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/sprintf.h"

namespace lxu::publish {
namespace fs = std::filesystem;
namespace {

constexpr size_t kRawPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioHandle = std::unique_ptr<BIO, BioFree>;
struct ContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's reason for the last failure, for messages; clears its queue.
std::string OpenSslReason() {
  // Takes the earliest queued error and drops the rest, so that they are not reported as the
  // reason of a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<std::string> RawPublicKey(EVP_PKEY* key) {
  Result<std::string> result;
  unsigned char raw[kRawPublicKeySize];
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != kRawPublicKeySize) {
    result.err = Errorf("cannot read the public key: %s", OpenSslReason());
    return result;
  }
  result.value.assign(reinterpret_cast<const char*>(raw), size);
  return result;
}

// The PEM text that `write` puts into a memory BIO.
template <class Write>
Result<std::string> PemText(Write write) {
  Result<std::string> result;
  BioHandle bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    result.err = Errorf("cannot encode the key: %s", OpenSslReason());
    return result;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, which goes away with bio on return, so the text is
  // copied out here.
  result.value.assign(data, static_cast<size_t>(size));
  return result;
}

// Writes `content` into a file that this call creates, with `mode` from the first moment; an
// existing file is refused (`exclusive`) or replaced. The file is removed again on failure.
Error WriteNewFile(const std::string& path, const std::string& content, mode_t mode,
                   bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  // The mode applies only when open creates the file, and the umask can take bits away from it but
  // not add any.
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("%s already exists; it is not overwritten", path);
    return Errorf("cannot create %s: %s", path, std::strerror(errno));
  }
  size_t done = 0;
  int write_errno = 0;
  while (done < content.size()) {
    // write may take only part of the data, so the loop goes on from done; a signal before the
    // first byte just means another try.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in and the loop ends instead of spinning.
      write_errno = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (write_errno == 0 && ::fsync(fd) != 0) write_errno = errno;
  // close runs after a failed write too, so the descriptor is not leaked, and its error counts
  // only when nothing failed earlier. The first errno is kept in write_errno because close and
  // unlink may change errno.
  if (::close(fd) != 0 && write_errno == 0) write_errno = errno;
  if (write_errno != 0) {
    ::unlink(path.c_str());
    return Errorf("cannot write %s: %s", path, std::strerror(write_errno));
  }
  return {};
}

}  // namespace

void SigningKey::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<SigningKey> SigningKey::Load(const std::string& pem_path) {
  Result<SigningKey> result;
  BioHandle bio(BIO_new_file(pem_path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    result.err = Errorf("cannot read signing key %s: %s", pem_path, std::strerror(errno));
    return result;
  }
  // With no callback given, OpenSSL asks for the passphrase on the terminal when the key is
  // encrypted.
  result.value.key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!result.value.key_) {
    result.err = Errorf("cannot read signing key %s: %s", pem_path, OpenSslReason());
    return result;
  }
  // The PEM reader accepts other key types such as RSA, so the type is checked before the 32-byte
  // public key is read.
  if (EVP_PKEY_id(result.value.key_.get()) != EVP_PKEY_ED25519) {
    result.err = Errorf("signing key %s is not an Ed25519 key", pem_path);
    return result;
  }
  auto raw = RawPublicKey(result.value.key_.get());
  if (!raw.ok()) {
    result.err = Error::Wrap("signing key " + pem_path + ": ", std::move(raw.err));
    return result;
  }
  result.value.raw_public_key_ = std::move(raw.value);
  result.value.key_id_ = KeyId(result.value.raw_public_key_);
  return result;
}

Result<std::string> SigningKey::Sign(std::string_view bytes) const {
  Result<std::string> result;
  // True of a default-constructed key and of one that has been moved from.
  if (!key_) {
    result.err = Error("no signing key loaded");
    return result;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[kSignatureSize];
  size_t size = sizeof signature;
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      size != kSignatureSize) {
    result.err = Errorf("cannot sign with key %s: %s", key_id_, OpenSslReason());
    return result;
  }
  result.value.assign(reinterpret_cast<const char*>(signature), size);
  return result;
}

Result<std::string> GenerateSigningKey(const std::string& dir) {
  Result<std::string> result;
  const std::string private_path = (fs::path(dir) / kPrivateKeyFile).string();
  const std::string public_path = (fs::path(dir) / kPublicKeyFile).string();
  std::error_code ec;
  // An early way out before anything is created. An error from exists counts as absent; the
  // exclusive create below still refuses an existing file.
  if (fs::exists(private_path, ec)) {
    result.err = Errorf("%s already exists; it is not overwritten", private_path);
    return result;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    result.err = Errorf("cannot create folder %s: %s", dir, ec.message());
    return result;
  }

  // Must start as null: EVP_PKEY_keygen then allocates the key, and the unique_ptr below takes
  // ownership.
  EVP_PKEY* generated = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
    result.err = Errorf("cannot generate a key: %s", OpenSslReason());
    return result;
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(generated, &EVP_PKEY_free);

  // PKCS#8, unencrypted: the file's mode is what protects it.
  auto private_pem = PemText([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  auto public_pem = PemText([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
  auto raw = RawPublicKey(key.get());
  // Everything is encoded before the first write, so a failure here leaves no key file behind.
  for (Error* err : {&private_pem.err, &public_pem.err, &raw.err}) {
    if (!err->ok()) {
      result.err = std::move(*err);
      return result;
    }
  }

  // Created exclusively: of two keygens racing for the folder, one fails and neither key is lost.
  if (result.err = WriteNewFile(private_path, private_pem.value, 0600, true); !result.err.ok())
    return result;
  // The private key is new, so a public key file already here cannot match it and is replaced. If
  // that fails the private file goes too, or the next run would refuse to start.
  if (result.err = WriteNewFile(public_path, public_pem.value, 0644, false); !result.err.ok()) {
    ::unlink(private_path.c_str());
    return result;
  }
  result.value = PublicKeyText(raw.value);
  return result;
}

Result<std::string> SignManifest(std::string_view manifest, const std::vector<SigningKey>& keys) {
  Result<std::string> result;
  if (keys.empty()) {
    result.err = Error("no signing key");
    return result;
  }
  SignatureFile file;
  for (const SigningKey& key : keys) {
    auto signature = key.Sign(manifest);
    // One failing key fails the whole call, so no signature file comes out with an entry missing.
    if (!signature.ok()) {
      result.err = std::move(signature.err);
      return result;
    }
    file.signatures.push_back({key.key_id(), Base64(signature.value)});
  }
  return Serialize(file);
}

}  // namespace lxu::publish
