// The stored manifest: the last answer to the update query that passed every check (and, in builds
// with release keys, the signature document that verified it), with the validators each came with,
// so that the next query can be conditional and an unchanged release costs a 304 instead of the
// whole manifest. The stored bytes are never trusted for having been stored: a 304 hands them to
// the same checks a fresh answer goes through. Kept below <app-data>/<product>/ (private, replaced
// whole); used by the one task that runs the update cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "update/common/replace.h"
#include "utils/http.h"

namespace lxu {

// One stored document and the validators the server sent with it (empty when absent).
struct StoredDocument {
  std::string body;
  std::string etag;
  std::string last_modified;
};

struct StoredManifest {
  // The update address setting the query went to: validators belong to that address only.
  std::string base;
  StoredDocument manifest;
  // Builds with release keys: the signature document that verified `manifest`.
  std::optional<StoredDocument> signatures;
};

// Bounds on what is read back, the same as on what the server may send.
inline constexpr std::int64_t kMaxStoredManifest = std::int64_t{16} << 20;
inline constexpr std::int64_t kMaxStoredSignatures = std::int64_t{64} << 10;

// The stored manifest of `product`: none (no error) when nothing is stored; an error, and no
// value, when something is stored but cannot be read whole, is longer than its bound, or does not
// match the digest and length recorded with it (damaged, or written half).
Result<std::optional<StoredManifest>> LoadStoredManifest(const std::string& product,
                                                         const AppDataFolder& app_data);

// Replaces the store with `stored`: the bodies first, then the record naming their digests, each
// written aside and renamed (0600, the folder made 0700 when missing). A crash in between leaves a
// record that does not match its bodies, which loading reports as damaged.
Error SaveStoredManifest(const std::string& product, const AppDataFolder& app_data,
                         const StoredManifest& stored);

// Deletes every file of the store; what cannot be deleted is left. Never fails.
void DropStoredManifest(const std::string& product, const AppDataFolder& app_data);

// The conditional part of a request for `document`: its ETag as If-None-Match, else its
// Last-Modified as If-Modified-Since; nothing when `document` is empty (an unconditional request).
// Always asks for a compressed body.
GetOptions ConditionalOptions(const StoredDocument* document);

}  // namespace lxu
