#include "update/stored_manifest.h"

#include <tuple>
#include <type_traits>

#include "base/json.h"
#include "base/sprintf.h"
#include "update/private_store.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

constexpr char kRecordFile[] = "manifest.stored.json";
constexpr char kManifestFile[] = "manifest.stored";
constexpr char kSignatureFile[] = "manifest.stored.sig";
// The record holds an address, validators and digests: a few hundred bytes.
constexpr std::int64_t kMaxRecord = std::int64_t{64} << 10;

struct DocumentRecord {
  std::string etag;
  std::string last_modified;
  std::int64_t size = 0;
  std::string sha256;
};
constexpr auto JsonFieldsOf(std::type_identity<DocumentRecord>) {
  return std::tuple{JsonField{"etag", &DocumentRecord::etag},
                    JsonField{"last_modified", &DocumentRecord::last_modified},
                    JsonField{"size", &DocumentRecord::size},
                    JsonField{"sha256", &DocumentRecord::sha256}};
}
struct StoreRecord {
  std::string base;
  DocumentRecord manifest;
  bool signed_release = false;
  DocumentRecord signatures;
};
constexpr auto JsonFieldsOf(std::type_identity<StoreRecord>) {
  return std::tuple{JsonField{"base", &StoreRecord::base},
                    JsonField{"manifest", &StoreRecord::manifest},
                    JsonField{"signed", &StoreRecord::signed_release},
                    JsonField{"signatures", &StoreRecord::signatures}};
}

DocumentRecord RecordOf(const StoredDocument& document) {
  return {document.etag, document.last_modified, static_cast<std::int64_t>(document.body.size()),
          hash_wrapper::GetStringSha256(document.body)};
}

// The body at `path`, if it is the one `record` describes.
Result<StoredDocument> ReadDocument(const std::string& path, const DocumentRecord& record,
                                    std::int64_t max_bytes) {
  Result<std::string> body = ReadBounded(path, max_bytes);
  if (!body.ok()) return {{}, std::move(body.err)};
  if (static_cast<std::int64_t>(body.value.size()) != record.size ||
      hash_wrapper::GetStringSha256(body.value) != record.sha256) {
    return {{}, Errorf("%s does not match its record", path)};
  }
  return {{std::move(body.value), record.etag, record.last_modified}, {}};
}

}  // namespace

Result<std::optional<StoredManifest>> LoadStoredManifest(const std::string& product,
                                                         const AppDataFolder& app_data) {
  Result<std::string> record_path = ProductStoreFile(product, app_data, kRecordFile);
  Result<std::string> manifest_path = ProductStoreFile(product, app_data, kManifestFile);
  Result<std::string> signature_path = ProductStoreFile(product, app_data, kSignatureFile);
  if (!record_path.ok()) return {std::nullopt, std::move(record_path.err)};
  Result<std::string> text = ReadBounded(record_path.value, kMaxRecord);
  if (!text.ok()) {
    // Bodies without a record are what a first save cut short leaves: nothing is stored yet.
    if (text.err.IsNotFound()) return {std::nullopt, {}};
    return {std::nullopt, std::move(text.err)};
  }
  Result<StoreRecord> record = Deserialize<StoreRecord>(text.value);
  if (!record.ok()) return {std::nullopt, Errorf("%s unreadable: %v", record_path.value, record.err)};
  StoredManifest stored;
  stored.base = std::move(record.value.base);
  Result<StoredDocument> manifest =
      ReadDocument(manifest_path.value, record.value.manifest, kMaxStoredManifest);
  if (!manifest.ok()) return {std::nullopt, std::move(manifest.err)};
  stored.manifest = std::move(manifest.value);
  if (record.value.signed_release) {
    Result<StoredDocument> signatures =
        ReadDocument(signature_path.value, record.value.signatures, kMaxStoredSignatures);
    if (!signatures.ok()) return {std::nullopt, std::move(signatures.err)};
    stored.signatures = std::move(signatures.value);
  }
  return {std::move(stored), {}};
}

Error SaveStoredManifest(const std::string& product, const AppDataFolder& app_data,
                         const StoredManifest& stored) {
  Result<std::string> record_path = ProductStoreFile(product, app_data, kRecordFile);
  Result<std::string> manifest_path = ProductStoreFile(product, app_data, kManifestFile);
  Result<std::string> signature_path = ProductStoreFile(product, app_data, kSignatureFile);
  if (!record_path.ok()) return record_path.err;
  StoreRecord record;
  record.base = stored.base;
  record.manifest = RecordOf(stored.manifest);
  if (stored.signatures) {
    record.signed_release = true;
    record.signatures = RecordOf(*stored.signatures);
  }
  Result<std::string> text = Serialize(record);
  if (!text.ok()) return text.err;
  // The old record goes first: until the new one is in place, nothing names the bodies.
  (void)file_wrapper::Remove(record_path.value);
  if (Error err = ReplaceWhole(manifest_path.value, stored.manifest.body); !err.ok()) return err;
  if (stored.signatures) {
    if (Error err = ReplaceWhole(signature_path.value, stored.signatures->body); !err.ok())
      return err;
  } else {
    (void)file_wrapper::Remove(signature_path.value);
  }
  return ReplaceWhole(record_path.value, text.value);
}

void DropStoredManifest(const std::string& product, const AppDataFolder& app_data) {
  for (const char* name : {kRecordFile, kManifestFile, kSignatureFile}) {
    Result<std::string> path = ProductStoreFile(product, app_data, name);
    if (path.ok()) (void)file_wrapper::Remove(path.value);
  }
}

GetOptions ConditionalOptions(const StoredDocument* document) {
  GetOptions options;
  options.compressed = true;
  if (document == nullptr) return options;
  if (!document->etag.empty()) {
    options.if_none_match = document->etag;
  } else {
    options.if_modified_since = document->last_modified;
  }
  return options;
}

}  // namespace lxu
