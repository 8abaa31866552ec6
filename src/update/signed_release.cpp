/*
 * Decides whether a release manifest may be acted on, and keeps the records that decision needs
 * from one run to the next. CheckSignedRelease verifies the signature over the raw bytes, then
 * holds the contents against the request, the clock and the AcceptedRelease that
 * LoadAcceptedRelease read; SaveAcceptedRelease writes the record that later loads compare with. A
 * second path guards staged files: StoreVerifiedPlan notes the digests of a verified plan, and
 * AdmitVerifiedPlan hashes the files against them before a stored plan is used.
 */
#include "update/signed_release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/logger.h"
#include "base/sprintf.h"
#include "model/release_signature.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/replace_file_ops.h"
#include "update/common/version.h"
#include "update/private_store.h"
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
// UpdaterEntry as the manifest spells it.
struct UpdaterMembers : UpdaterEntry {};
constexpr auto JsonFieldsOf(std::type_identity<UpdaterMembers>) {
  return std::tuple{JsonField{"platform", &UpdaterMembers::platform},
                    JsonField{"version", &UpdaterMembers::version},
                    JsonField{"url", &UpdaterMembers::url},
                    JsonField{"size", &UpdaterMembers::size},
                    JsonField{"md5", &UpdaterMembers::md5},
                    JsonField{"sha256", &UpdaterMembers::sha256}};
}
// Filled from the manifest after its signature has verified. The order of `files` carries meaning,
// since digests are later matched to files by position.
struct SignedManifestMembers {
  std::string version;
  std::string product;
  std::string channel;
  bool rollback = false;
  std::string published;
  std::string expires;
  std::vector<SignedFileMembers> files;
  std::vector<UpdaterMembers> updater;
};
constexpr auto JsonFieldsOf(std::type_identity<SignedManifestMembers>) {
  return std::tuple{JsonField{"version", &SignedManifestMembers::version},
                    JsonField{"product", &SignedManifestMembers::product},
                    JsonField{"channel", &SignedManifestMembers::channel},
                    JsonField{"rollback", &SignedManifestMembers::rollback},
                    JsonField{"published", &SignedManifestMembers::published},
                    JsonField{"expires", &SignedManifestMembers::expires},
                    JsonField{"files", &SignedManifestMembers::files},
                    JsonField{"updater", &SignedManifestMembers::updater}};
}

// The stores beside replace.json. The replay record: one entry per channel, under a serial
// number (the newer copy wins) and a SHA-256 of the body (a damaged copy is told apart).
struct ChannelEntry {
  std::string channel;
  std::string published;
  std::string keyid;
  std::vector<std::string> keys;  // the ids trusted when it was accepted, sorted

  // Compares all four members. SaveAcceptedRelease uses it to see that nothing changed and to skip
  // the write.
  bool operator==(const ChannelEntry&) const = default;
};
constexpr auto JsonFieldsOf(std::type_identity<ChannelEntry>) {
  return std::tuple{JsonField{"channel", &ChannelEntry::channel},
                    JsonField{"published", &ChannelEntry::published},
                    JsonField{"keyid", &ChannelEntry::keyid},
                    JsonField{"keys", &ChannelEntry::keys}};
}
// The part of the record that the check is computed over. The check itself lives in RecordFile,
// since a digest cannot cover itself.
struct RecordBody {
  std::int64_t serial = 0;
  std::vector<ChannelEntry> channels;
};
constexpr auto JsonFieldsOf(std::type_identity<RecordBody>) {
  return std::tuple{JsonField{"serial", &RecordBody::serial},
                    JsonField{"channels", &RecordBody::channels}};
}
// RecordBody with its check, as stored. ReadRecordCopy and WriteRecordCopy move the members across
// one by one, so a member added to the body has to be added here and in both of them.
struct RecordFile {
  std::int64_t serial = 0;
  std::vector<ChannelEntry> channels;
  std::string check;
};
constexpr auto JsonFieldsOf(std::type_identity<RecordFile>) {
  return std::tuple{JsonField{"serial", &RecordFile::serial},
                    JsonField{"channels", &RecordFile::channels},
                    JsonField{"check", &RecordFile::check}};
}
// The record of earlier builds: one "published", for the only channel there was.
struct EarlierRecordFile {
  std::string published;
};
constexpr auto JsonFieldsOf(std::type_identity<EarlierRecordFile>) {
  return std::tuple{JsonField{"published", &EarlierRecordFile::published}};
}
// The two paths together identify a file when AdmitVerifiedPlan looks for its digest.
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
constexpr char kAcceptedCopyFile[] = "release.copy.json";
// Used wherever a request names no channel: in checking, loading and saving, and for records of
// earlier builds. These must agree, or a release would be saved under one name and looked up under
// another.
constexpr char kDefaultChannel[] = "stable";
// Unknown key ids named in a refusal; the characters shown of each (a key id has 16), and of any
// other text that a log line repeats from a server or the host.
constexpr size_t kUnknownIdsShown = 3;
constexpr size_t kShownIdChars = 16;
constexpr size_t kShownChars = 64;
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

// Returns false for a bad signature and for any failure on the way. A key of the wrong length
// gives a null EVP_PKEY and ends in the same refusal.
bool VerifyEd25519(const std::string& public_key, std::string_view message,
                   const std::string& signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing. For the same reason the whole message
  // goes through the single EVP_DigestVerify call instead of being fed in parts.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Success is exactly 1. Errors can be reported as other nonzero values, so testing for nonzero
  // would accept some failures.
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

}  // namespace

std::optional<int> OrderVersions(const std::string& offered, const std::string& installed) {
  const Result<app_version> a = parseVersion(offered);
  const Result<app_version> b = parseVersion(installed);
  if (!a.ok() || !b.ok()) return std::nullopt;
  const auto parts = [](const app_version& v) {
    return std::tuple{v.Major, v.Minor, v.Patch, v.Build};
  };
  const auto order = parts(a.value) <=> parts(b.value);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

namespace {

// A text from the manifest or signature file as a log may show it: short, printable ASCII only.
std::string Shown(std::string_view text, size_t limit = kShownChars) {
  std::string out;
  // Bytes from 0x80 up become '?' whether char is signed or not: they are either negative, and so
  // below 0x20, or above 0x7F.
  for (const char c : text.substr(0, limit)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  if (text.size() > limit) out += "...";
  return out;
}

// Sorted so that two key sets can be compared with ==; the same keys configured in another order
// then do not look like a change.
std::vector<std::string> SortedIds(const std::vector<ReleaseKey>& keys) {
  std::vector<std::string> ids;
  for (const ReleaseKey& key : keys) ids.push_back(key.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Reads entries separated by ';' or ','. Empty entries are skipped, so a doubled or trailing
// separator does no harm, but one malformed entry fails the whole list. An empty text gives an
// empty list without an error.
Result<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<ReleaseKey> keys;
  while (!text.empty()) {
    const size_t end = text.find_first_of(";,");
    const std::string_view entry = text.substr(0, end);
    // Moves past the entry before anything can `continue`; otherwise an empty entry would be read
    // again without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    const std::optional<std::string> raw =
        colon == std::string_view::npos ? std::nullopt : DecodeBase64(entry.substr(colon + 1));
    if (!raw || raw->size() != kEd25519PublicKeySize) {
      return {{}, Errorf("release key is not <id>:<base64 key>: %s", std::string(entry))};
    }
    const std::string id(entry.substr(0, colon));
    // The id has to follow from the key's own bytes, so a mistyped id or a key listed under
    // another's id is caught here.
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
    // The list must not be empty: SelfUpdater::Consider, for one, reads an empty list as a build
    // without keys. The one entry has no key bytes, so VerifyEd25519 fails for it.
    if (!parsed.ok() || parsed.value.empty()) return std::vector<ReleaseKey>{{"unusable", ""}};
    return parsed.value;
  }();
#else
  static const std::vector<ReleaseKey> keys;
#endif
  return keys;
}

// The suffix belongs to the path, not to the query: "a/list?x=1" becomes "a/list.sig?x=1", and
// "a/list" becomes "a/list.sig".
std::string SignatureAddress(const std::string& query_address) {
  const size_t query = query_address.find('?');
  if (query == std::string::npos) return query_address + ".sig";
  std::string out = query_address;
  out.insert(query, ".sig");
  return out;
}

// The order of checks is a rule: nothing in `manifest` is parsed until a signature over its exact
// bytes has verified. After that come product, channel, expiry, replay and version. On an error
// the returned release is empty, so callers have to look at the error first.
Result<SignedRelease> CheckSignedRelease(std::string_view manifest, std::string_view signatures,
                                         const std::vector<ReleaseKey>& keys,
                                         const ReleaseRequest& request, std::int64_t now_ms,
                                         const AcceptedRelease& accepted) {
  Result<SignatureFile> document = Deserialize<SignatureFile>(signatures);
  if (!document.ok() || document.value.signatures.empty()) {
    return {{}, Error("release manifest is not signed")};
  }
  SignedRelease release;
  // One verification per trusted key, whatever the number of entries naming it: a signature
  // file costs at most that much work, and its unknown ids at most a short line.
  std::vector<bool> tried(keys.size(), false);
  size_t checked = 0;
  size_t unknown = 0;
  std::string unknown_shown;
  for (const ManifestSignature& entry : document.value.signatures) {
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&entry](const ReleaseKey& k) { return k.id == entry.keyid; });
    if (key == keys.end()) {
      // The count goes up for every unknown id, but only the first three are named. Five unknown
      // ids give three names followed by ", ...".
      if (unknown++ < kUnknownIdsShown)
        unknown_shown += (unknown_shown.empty() ? "" : ", ") + Shown(entry.keyid, kShownIdChars);
      continue;
    }
    const size_t index = static_cast<size_t>(key - keys.begin());
    // The first entry naming a key settles it. A later entry for that key is skipped, even if the
    // first did not verify.
    if (tried[index]) continue;
    tried[index] = true;
    ++checked;
    const std::optional<std::string> sig = DecodeBase64(entry.sig);
    if (sig && sig->size() == kEd25519SignatureSize && VerifyEd25519(key->raw, manifest, *sig)) {
      release.key_id = key->id;
      // One valid signature is enough; release.key_id then names the key, and stays empty when the
      // loop ends without one.
      break;
    }
  }
  if (release.key_id.empty()) {
    if (checked == 0) {
      return {{},
              Errorf("release manifest is signed by no known key (%d unknown: %s%s)", unknown,
                     unknown_shown, unknown > kUnknownIdsShown ? ", ..." : "")};
    }
    return {{},
            Errorf("release signature does not verify (%d of %d entries checked)", checked,
                   document.value.signatures.size())};
  }

  Result<SignedManifestMembers> members = Deserialize<SignedManifestMembers>(manifest);
  if (!members.ok()) return {{}, Errorf("signed release manifest unreadable: %v", members.err)};
  const SignedManifestMembers& signed_members = members.value;
  // A genuine manifest of another product or channel answers another question.
  if (signed_members.product != request.product) {
    return {{},
            Errorf("release manifest is for product [%s], not [%s]", Shown(signed_members.product),
                   request.product)};
  }
  const std::string channel = request.channel.empty() ? kDefaultChannel : request.channel;
  if (signed_members.channel != channel) {
    return {{},
            Errorf("release manifest is for channel [%s], not [%s]", Shown(signed_members.channel),
                   channel)};
  }
  const std::optional<std::int64_t> published = ParseTimeMs(signed_members.published);
  const std::optional<std::int64_t> expires = ParseTimeMs(signed_members.expires);
  if (!published || !expires) {
    return {{},
            Errorf("release manifest has no valid publishing or expiry time (%s, %s)",
                   Shown(signed_members.published), Shown(signed_members.expires))};
  }
  // The expiry moment itself already counts as expired, and no clock allowance is given here.
  if (now_ms >= *expires) {
    return {{}, Errorf("release manifest expired at %s", signed_members.expires)};
  }
  // An equal time passes, so the release accepted last time is accepted again on the next check.
  if (*published < accepted.published_ms) {
    return {{},
            Errorf("release manifest published at %s is older than the one accepted before (%s)",
                   signed_members.published, accepted.published)};
  }
  const std::optional<int> order = OrderVersions(signed_members.version, request.installed);
  // Under only_higher, an equal version and one that cannot be compared are refused too, and the
  // rollback flag is not consulted: a replayed rollback could not be told from a new one.
  if (accepted.only_higher && (!order || *order <= 0)) {
    return {{},
            Errorf("release record unusable: only a version higher than the installed %s is "
                   "accepted, not %s",
                   Shown(request.installed), Shown(signed_members.version))};
  }
  if (order && *order < 0 && !signed_members.rollback) {
    return {{},
            Errorf("release version %s is lower than the installed version %s and is not "
                   "published as a rollback",
                   Shown(signed_members.version), Shown(request.installed))};
  }
  release.version = signed_members.version;
  release.rollback = signed_members.rollback;
  // Copies the UpdaterEntry part of each element. UpdaterMembers adds no members of its own, so
  // nothing is lost.
  release.updaters.assign(signed_members.updater.begin(), signed_members.updater.end());
  release.published = signed_members.published;
  release.published_ms = *published;
  // A publishing time in the future is flagged and does not refuse the release.
  release.ahead_of_clock = *published > now_ms + kClockAllowanceMs;
  for (size_t i = 0; i < signed_members.files.size(); ++i) {
    const SignedFileMembers& file = signed_members.files[i];
    // One file without proper digests refuses the whole release, so that no file goes on
    // unverified. The message counts files from 1.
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

// Pairs by position, so `files` must be in the manifest's order. With three files and two digests
// the third file keeps the values it had.
void ApplySignedDigests(const SignedRelease& release, std::vector<UpdateFile>& files) {
  const size_t n = std::min(files.size(), release.digests.size());
  for (size_t i = 0; i < n; ++i) {
    files[i].Sha256 = release.digests[i].Sha256;
    files[i].ZipSha256 = release.digests[i].ZipSha256;
  }
}

namespace {

// Missing and damaged are kept apart because LoadAcceptedRelease treats them differently: two
// missing copies mean that nothing was recorded yet, while a damaged one means that a record was
// lost.
enum class CopyState { kMissing, kDamaged, kValid };
struct RecordCopy {
  std::string path;
  CopyState state = CopyState::kMissing;
  RecordBody body;
};

// Hashes the body as Serialize writes it, not the bytes of the file. Whatever alters that form,
// such as a new member, makes the copies written before read as damaged.
std::string RecordCheck(const RecordBody& body) {
  Result<std::string> bytes = Serialize(body);
  return bytes.ok() ? hash_wrapper::GetStringSha256(bytes.value) : std::string();
}

RecordCopy ReadRecordCopy(const std::string& path, const std::vector<std::string>& trusted) {
  RecordCopy copy{path, CopyState::kMissing, {}};
  if (!file_wrapper::Exists(path)) return copy;
  // Set before the first read, so each early return below reports a damaged copy. The state turns
  // valid only after the checks have passed.
  copy.state = CopyState::kDamaged;
  Result<std::string> bytes = file_wrapper::ReadAll(path);
  if (!bytes.ok()) return copy;
  Result<RecordFile> file = Deserialize<RecordFile>(bytes.value);
  if (!file.ok()) return copy;
  if (file.value.check.empty() && file.value.channels.empty()) {
    // Written by an earlier build, which knew one channel and no key sets: it keeps its meaning.
    Result<EarlierRecordFile> earlier = Deserialize<EarlierRecordFile>(bytes.value);
    if (!earlier.ok() || !ParseTimeMs(earlier.value.published)) return copy;
    // The present key ids are filled in so that the key comparison in LoadAcceptedRelease holds
    // and the old time still counts. The serial stays 0, so a copy written by SaveAcceptedRelease,
    // which starts at 1, outranks this one.
    copy.body.channels.push_back({kDefaultChannel, earlier.value.published, "", trusted});
    copy.state = CopyState::kValid;
    return copy;
  }
  copy.body = {file.value.serial, std::move(file.value.channels)};
  // A time that does not parse spoils the copy even when its check matches; LoadAcceptedRelease
  // relies on valid copies having readable times.
  const bool times_valid = std::all_of(
      copy.body.channels.begin(), copy.body.channels.end(),
      [](const ChannelEntry& entry) { return ParseTimeMs(entry.published).has_value(); });
  if (times_valid && RecordCheck(copy.body) == file.value.check) copy.state = CopyState::kValid;
  return copy;
}

// Both copies of the record.
struct RecordCopies {
  RecordCopy first;
  RecordCopy second;

  // The newer valid copy; null when none is valid.
  const RecordCopy* Newest() const {
    const RecordCopy* newest = nullptr;
    for (const RecordCopy* copy : {&first, &second}) {
      // The comparison is strict, so with equal serials the first copy is taken.
      if (copy->state == CopyState::kValid &&
          (newest == nullptr || copy->body.serial > newest->body.serial))
        newest = copy;
    }
    return newest;
  }
};

// Fails only when a path cannot be had. Trouble with reading a copy is reported in that copy's
// state.
Result<RecordCopies> ReadRecord(const std::string& product, const AppDataFolder& app_data,
                                const std::vector<std::string>& trusted) {
  Result<std::string> first = ProductStoreFile(product, app_data, kAcceptedFile);
  Result<std::string> second = ProductStoreFile(product, app_data, kAcceptedCopyFile);
  if (!first.ok()) return {{}, first.err};
  if (!second.ok()) return {{}, second.err};
  return {{ReadRecordCopy(first.value, trusted), ReadRecordCopy(second.value, trusted)}, {}};
}

// Takes nothing but the path from `copy`; what is written is `body`, with a check computed anew.
Error WriteRecordCopy(const RecordCopy& copy, const RecordBody& body) {
  Result<std::string> bytes = Serialize(RecordFile{body.serial, body.channels, RecordCheck(body)});
  if (!bytes.ok()) return bytes.err;
  return ReplaceWhole(copy.path, bytes.value);
}

}  // namespace

// Turns the stored record into the limits for the next check. The result is one of three: no
// limit, a publishing time that a release may not fall behind, or only_higher when the record
// cannot be relied on. `problem` says why a record was not used.
AcceptedRelease LoadAcceptedRelease(const std::string& product, const std::string& channel,
                                    const std::vector<ReleaseKey>& keys, std::int64_t now_ms,
                                    const AppDataFolder& app_data) {
  const std::vector<std::string> trusted = SortedIds(keys);
  Result<RecordCopies> copies = ReadRecord(product, app_data, trusted);
  AcceptedRelease accepted;
  if (!copies.ok()) {
    accepted.only_higher = true;
    accepted.problem = copies.err.message();
    return accepted;
  }
  const RecordCopies& record = copies.value;
  const RecordCopy* newest = record.Newest();
  if (newest == nullptr) {
    // Both copies must be missing for this to count as a first run. One damaged copy is enough to
    // fall through to only_higher.
    if (record.first.state == CopyState::kMissing && record.second.state == CopyState::kMissing)
      return accepted;
    // A replay can no longer be told apart, so nothing older may come in; a newer version still
    // can, so the installation is not stuck.
    accepted.only_higher = true;
    accepted.problem = Sprintf("%s is damaged and has no valid copy", record.first.path);
    return accepted;
  }
  const std::string name = channel.empty() ? kDefaultChannel : channel;
  const auto entry =
      std::find_if(newest->body.channels.begin(), newest->body.channels.end(),
                   [&name](const ChannelEntry& e) { return e.channel == name; });
  if (entry == newest->body.channels.end()) return accepted;
  // With a different key set the old time no longer binds, and only_higher stays as it was;
  // `problem` is the one trace of it.
  if (entry->keys != trusted) {
    accepted.problem = Sprintf(
        "the trusted release keys changed since %s; the record starts afresh", entry->published);
    return accepted;
  }
  const std::int64_t published = ParseTimeMs(entry->published).value_or(0);
  // Used as a limit, a time in the future would refuse every release published before that moment.
  // Asking for a higher version instead still lets updates through.
  if (published > now_ms + kClockAllowanceMs) {
    accepted.only_higher = true;
    accepted.problem =
        Sprintf("the recorded release time %s is ahead of this machine's clock", entry->published);
    return accepted;
  }
  accepted.published = entry->published;
  accepted.published_ms = published;
  return accepted;
}

// Records an accepted release for its channel and leaves the other channels' entries as they were.
// The key ids are stored along with it, so that a later change of keys can be noticed.
Error SaveAcceptedRelease(const std::string& product, const std::string& channel,
                          const std::vector<ReleaseKey>& keys, const AppDataFolder& app_data,
                          const SignedRelease& release) {
  const std::vector<std::string> trusted = SortedIds(keys);
  Result<RecordCopies> copies = ReadRecord(product, app_data, trusted);
  if (!copies.ok()) return copies.err;
  const RecordCopies& record = copies.value;
  const RecordCopy* newest = record.Newest();
  // Works on a copy of the newest valid body. When there is none, the record starts empty at
  // serial 0.
  RecordBody body = newest != nullptr ? newest->body : RecordBody{};
  const ChannelEntry wanted{channel.empty() ? kDefaultChannel : channel, release.published,
                            release.key_id, trusted};
  const auto entry =
      std::find_if(body.channels.begin(), body.channels.end(),
                   [&wanted](const ChannelEntry& e) { return e.channel == wanted.channel; });
  // Checked besides the entry, so that a missing, damaged or outdated copy is rewritten even when
  // the release is the same as before.
  const bool both_current = record.first.state == CopyState::kValid &&
                            record.second.state == CopyState::kValid &&
                            record.first.body.serial == record.second.body.serial;
  if (entry != body.channels.end() && *entry == wanted && both_current) return {};
  if (entry != body.channels.end()) {
    *entry = wanted;
  } else {
    body.channels.push_back(wanted);
  }
  // Both copies get the same new serial: 7 and 6 both become 8. If the process ends between the
  // writes, the copy with 8 wins at the next load.
  ++body.serial;
  // The copy that is not the newest first: until the second write is done, one copy still holds
  // a whole record.
  const bool first_is_newest = newest == &record.first;
  const RecordCopy& older = first_is_newest ? record.second : record.first;
  const RecordCopy& newer = first_is_newest ? record.first : record.second;
  // On a failure here the newer copy has not been touched and stays the valid record.
  if (Error err = WriteRecordCopy(older, body); !err.ok()) return err;
  return WriteRecordCopy(newer, body);
}

// Takes FileSha256 from the plan as it stands, so it has to be called while those values are the
// verified digests. The version is stored too, which ties the digests to this one plan.
Error StoreVerifiedPlan(const UpdateRecord& plan, const std::string& product,
                        const AppDataFolder& app_data) {
  Result<std::string> path = ProductStoreFile(product, app_data, kVerifiedPlanFile);
  if (!path.ok()) return path.err;
  VerifiedPlan verified{plan.UpdateVersion, {}};
  for (const ReplaceRecord& record : plan.FileCommandQueue) {
    verified.Files.push_back({record.OriginPath, record.DestinationPath, record.FileSha256});
  }
  Result<std::string> bytes = Serialize(verified);
  if (!bytes.ok()) return bytes.err;
  return ReplaceWhole(path.value, bytes.value);
}

void RemoveVerifiedPlan(const std::string& product, const AppDataFolder& app_data) {
  Result<std::string> path = ProductStoreFile(product, app_data, kVerifiedPlanFile);
  if (path.ok()) file_wrapper::DeleteFileIfExist(path.value);
}

// Returns true only if every file of the plan has a stored digest and still matches it on disk. On
// false the plan may be partly updated, as digests are filled in along the way, so it must not be
// used.
bool AdmitVerifiedPlan(UpdateRecord& plan, const std::string& product,
                       const AppDataFolder& app_data) {
  Result<std::string> path = ProductStoreFile(product, app_data, kVerifiedPlanFile);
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
                       // Both paths have to match, so a digest recorded for one destination does
                       // not admit the same staged file for another.
                       return v.OriginPath == record.OriginPath &&
                              v.DestinationPath == record.DestinationPath;
                     });
    if (entry == verified.value.Files.end() || !IsLowerHex(entry->Sha256, 64)) {
      Log().Errorf("stored plan not verified: %s", record.OriginPath);
      return false;
    }
    // Hashes the staged file as it is now, since it may have changed between the run that verified
    // it and this one.
    if (hash_wrapper::GetFileDigests(record.OriginPath).sha256 != entry->Sha256) {
      Log().Errorf("staged file changed since it was verified: %s", record.OriginPath);
      return false;
    }
    // The digest from the verified store replaces whatever the stored plan carried.
    record.FileSha256 = entry->Sha256;
  }
  return true;
}

}  // namespace lxu
