#include "update/signed_release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/logger.h"
#include "model/release_signature.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/replace_file_ops.h"
#include "utils/directory_wrapper.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

// The members a signed manifest adds to the standard ones.
struct SignedFileMembers {
  std::string sha256;
  std::string zipsha256;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedFileMembers>) {
  return std::tuple{JsonField{"sha256", &SignedFileMembers::sha256},
                    JsonField{"zipsha256", &SignedFileMembers::zipsha256}};
}
struct SignedManifestMembers {
  std::string published;
  std::string expires;
  std::vector<SignedFileMembers> files;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedManifestMembers>) {
  return std::tuple{JsonField{"published", &SignedManifestMembers::published},
                    JsonField{"expires", &SignedManifestMembers::expires},
                    JsonField{"files", &SignedManifestMembers::files}};
}

// The two stores beside replace.json.
struct AcceptedReleaseFile {
  std::string published;
};
constexpr auto JsonFieldsOf(std::type_identity<AcceptedReleaseFile>) {
  return std::tuple{JsonField{"published", &AcceptedReleaseFile::published}};
}
struct VerifiedRecord {
  std::string OriginPath;
  std::string DestinationPath;
  std::string Sha256;
};
constexpr auto JsonFieldsOf(std::type_identity<VerifiedRecord>) {
  return std::tuple{JsonField{"OriginPath", &VerifiedRecord::OriginPath},
                    JsonField{"DestinationPath", &VerifiedRecord::DestinationPath},
                    JsonField{"Sha256", &VerifiedRecord::Sha256}};
}
struct VerifiedPlan {
  std::string UpdateVersion;
  std::vector<VerifiedRecord> Files;
};
constexpr auto JsonFieldsOf(std::type_identity<VerifiedPlan>) {
  return std::tuple{JsonField{"UpdateVersion", &VerifiedPlan::UpdateVersion},
                    JsonField{"Files", &VerifiedPlan::Files}};
}

constexpr char kAcceptedFile[] = "release.json";
constexpr char kVerifiedPlanFile[] = "replace.verified.json";

bool IsLowerHex(std::string_view text, size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool VerifyEd25519(const std::string& public_key, std::string_view message,
                   const std::string& signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A manifest time in milliseconds since the Unix epoch.
std::optional<std::int64_t> ParseTimeMs(std::string_view text) {
  const std::optional<ManifestTime> time = ParseManifestTime(text);
  if (!time) return std::nullopt;
  return time->time_since_epoch().count();
}

Result<std::string> StoreFile(const std::string& product, const AppDataFolder& app_data,
                              const char* name) {
  Result<std::string> base = app_data.Get();
  if (!base.ok()) return base;
  return {directory_wrapper::Join(directory_wrapper::Join(base.value, product), name), {}};
}

// Replaces `path` whole: a reader sees the old content or the new, also after a crash.
Error WriteWhole(const std::string& path, std::string_view bytes) {
  const std::string folder = directory_wrapper::Dir(path);
  if (Error err = platform::CreateDirectories(folder, 0700); !err.ok()) return err;
  const std::string aside = path + ".new";
  {
    Result<platform::UniqueFd> fd = platform::OpenForWriting(aside, 0600);
    if (!fd.ok()) return fd.err;
    if (Error err = platform::WriteAll(fd.value.get(), bytes.data(),
                                       static_cast<std::intptr_t>(bytes.size()));
        !err.ok())
      return err;
    if (Error err = platform::SyncWritten(fd.value.get()); !err.ok()) return err;
  }
  if (Error err = platform::DefaultReplaceFileOps().Rename(aside, path); !err.ok()) return err;
  return platform::SyncDirectory(folder);
}

}  // namespace

Result<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<ReleaseKey> keys;
  while (!text.empty()) {
    const size_t end = text.find_first_of(";,");
    const std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    const std::optional<std::string> raw =
        colon == std::string_view::npos ? std::nullopt : DecodeBase64(entry.substr(colon + 1));
    if (!raw || raw->size() != kEd25519PublicKeySize) {
      return {{}, Errorf("release key is not <id>:<base64 key>: %s", std::string(entry))};
    }
    const std::string id(entry.substr(0, colon));
    if (id != KeyId(*raw)) return {{}, Errorf("release key id %s is not the key's own", id)};
    keys.push_back({id, *raw});
  }
  return {std::move(keys), {}};
}

const std::vector<ReleaseKey>& BuiltInReleaseKeys() {
#ifdef LXU_RELEASE_PUBLIC_KEYS
  // The build checked the setting's form; a key that still fails to parse trusts nothing, which
  // refuses every release rather than accepting unsigned ones.
  static const std::vector<ReleaseKey> keys = [] {
    Result<std::vector<ReleaseKey>> parsed = ParseReleaseKeys(LXU_RELEASE_PUBLIC_KEYS);
    if (!parsed.ok() || parsed.value.empty()) return std::vector<ReleaseKey>{{"unusable", ""}};
    return parsed.value;
  }();
#else
  static const std::vector<ReleaseKey> keys;
#endif
  return keys;
}

std::string SignatureAddress(const std::string& query_address) {
  const size_t query = query_address.find('?');
  if (query == std::string::npos) return query_address + ".sig";
  std::string out = query_address;
  out.insert(query, ".sig");
  return out;
}

Result<SignedRelease> CheckSignedRelease(std::string_view manifest, std::string_view signatures,
                                         const std::vector<ReleaseKey>& keys, std::int64_t now_ms,
                                         const AcceptedRelease& accepted) {
  Result<SignatureFile> document = Deserialize<SignatureFile>(signatures);
  if (!document.ok() || document.value.signatures.empty()) {
    return {{}, Error("release manifest is not signed")};
  }
  SignedRelease release;
  std::string unknown;
  bool known = false;
  for (const ManifestSignature& entry : document.value.signatures) {
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&entry](const ReleaseKey& k) { return k.id == entry.keyid; });
    if (key == keys.end()) {
      unknown += (unknown.empty() ? "" : ", ") + entry.keyid;
      continue;
    }
    known = true;
    const std::optional<std::string> sig = DecodeBase64(entry.sig);
    if (sig && sig->size() == kEd25519SignatureSize && VerifyEd25519(key->raw, manifest, *sig)) {
      release.key_id = key->id;
      break;
    }
  }
  if (release.key_id.empty()) {
    if (!known) return {{}, Errorf("release manifest is signed by no known key (%s)", unknown)};
    return {{}, Error("release signature does not verify")};
  }

  Result<SignedManifestMembers> members = Deserialize<SignedManifestMembers>(manifest);
  if (!members.ok()) return {{}, Errorf("signed release manifest unreadable: %v", members.err)};
  const std::optional<std::int64_t> published = ParseTimeMs(members.value.published);
  const std::optional<std::int64_t> expires = ParseTimeMs(members.value.expires);
  if (!published || !expires) {
    return {{}, Errorf("release manifest has no valid publishing or expiry time (%s, %s)",
                       members.value.published, members.value.expires)};
  }
  if (now_ms >= *expires) {
    return {{}, Errorf("release manifest expired at %s", members.value.expires)};
  }
  if (*published < accepted.published_ms) {
    return {{}, Errorf("release manifest published at %s is older than the one accepted before (%s)",
                       members.value.published, accepted.published)};
  }
  release.published = members.value.published;
  release.published_ms = *published;
  for (size_t i = 0; i < members.value.files.size(); ++i) {
    const SignedFileMembers& file = members.value.files[i];
    if (!IsLowerHex(file.sha256, 64) || !IsLowerHex(file.zipsha256, 64)) {
      return {{}, Errorf("release manifest lacks the SHA-256 digests of file %d", i + 1)};
    }
    UpdateFile digests;
    digests.Sha256 = file.sha256;
    digests.ZipSha256 = file.zipsha256;
    release.digests.push_back(std::move(digests));
  }
  return {std::move(release), {}};
}

void ApplySignedDigests(const SignedRelease& release, std::vector<UpdateFile>& files) {
  const size_t n = std::min(files.size(), release.digests.size());
  for (size_t i = 0; i < n; ++i) {
    files[i].Sha256 = release.digests[i].Sha256;
    files[i].ZipSha256 = release.digests[i].ZipSha256;
  }
}

Result<AcceptedRelease> LoadAcceptedRelease(const std::string& product,
                                            const AppDataFolder& app_data) {
  Result<std::string> path = StoreFile(product, app_data, kAcceptedFile);
  if (!path.ok()) return {{}, path.err};
  if (!file_wrapper::Exists(path.value)) return {{}, {}};
  Result<std::string> bytes = file_wrapper::ReadAll(path.value);
  if (!bytes.ok()) return {{}, bytes.err};
  Result<AcceptedReleaseFile> stored = Deserialize<AcceptedReleaseFile>(bytes.value);
  const std::optional<std::int64_t> ms =
      stored.ok() ? ParseTimeMs(stored.value.published) : std::nullopt;
  if (!ms) return {{}, Errorf("%s is damaged", path.value)};
  return {{stored.value.published, *ms}, {}};
}

Error SaveAcceptedRelease(const std::string& product, const AppDataFolder& app_data,
                          const SignedRelease& release) {
  Result<std::string> path = StoreFile(product, app_data, kAcceptedFile);
  if (!path.ok()) return path.err;
  Result<std::string> bytes = Serialize(AcceptedReleaseFile{release.published});
  if (!bytes.ok()) return bytes.err;
  return WriteWhole(path.value, bytes.value);
}

Error StoreVerifiedPlan(const UpdateRecord& plan, const std::string& product,
                        const AppDataFolder& app_data) {
  Result<std::string> path = StoreFile(product, app_data, kVerifiedPlanFile);
  if (!path.ok()) return path.err;
  VerifiedPlan verified{plan.UpdateVersion, {}};
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    verified.Files.push_back({record.OriginPath, record.DestinationPath, record.FileSha256});
  }
  Result<std::string> bytes = Serialize(verified);
  if (!bytes.ok()) return bytes.err;
  return WriteWhole(path.value, bytes.value);
}

void RemoveVerifiedPlan(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> path = StoreFile(product, app_data, kVerifiedPlanFile);
  if (path.ok()) file_wrapper::DeleteFileIfExist(path.value);
}

bool AdmitVerifiedPlan(UpdateRecord& plan, const std::string& product,
                       const AppDataFolder& app_data) {
  Result<std::string> path = StoreFile(product, app_data, kVerifiedPlanFile);
  Result<std::string> bytes =
      path.ok() ? file_wrapper::ReadAll(path.value) : Result<std::string>{"", path.err};
  Result<VerifiedPlan> verified = bytes.ok() ? Deserialize<VerifiedPlan>(bytes.value)
                                             : Result<VerifiedPlan>{{}, bytes.err};
  if (!verified.ok() || verified.value.UpdateVersion != plan.UpdateVersion) {
    Log().Errorf("stored plan not verified: %s",
                 verified.ok() ? "its digests belong to another version" : verified.err.message());
    return false;
  }
  for (ReplaceRecord& record : plan.FileCommandQueue) {
    const auto entry =
        std::find_if(verified.value.Files.begin(), verified.value.Files.end(),
                     [&record](const VerifiedRecord& v) {
                       return v.OriginPath == record.OriginPath &&
                              v.DestinationPath == record.DestinationPath;
                     });
    if (entry == verified.value.Files.end() || !IsLowerHex(entry->Sha256, 64)) {
      Log().Errorf("stored plan not verified: %s", record.OriginPath);
      return false;
    }
    if (hash_wrapper::GetFileDigests(record.OriginPath).sha256 != entry->Sha256) {
      Log().Errorf("staged file changed since it was verified: %s", record.OriginPath);
      return false;
    }
    record.FileSha256 = entry->Sha256;
  }
  return true;
}

}  // namespace lxu
