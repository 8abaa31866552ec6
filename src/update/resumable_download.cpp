#include "update/resumable_download.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logger.h"
#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/replace_file_ops.h"
#include "update/update_verifier.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

constexpr char kPartSuffix[] = ".part";
constexpr char kRecordSuffix[] = ".json";
constexpr char kRejected[] = "downloaded file failed verification";
// A record is a few hundred bytes; anything larger is not one of ours.
constexpr std::intptr_t kMaxRecordBytes = 64 * 1024;
// A validator longer than this is not kept: it goes back to the server in a header.
constexpr std::size_t kMaxValidator = 512;

// What a part file is a part of.
struct PartRecord {
  std::string Url;
  std::int64_t Size = -1;
  std::string Md5;
  std::string Sha256;
  // The strong ETag, else the Last-Modified date, of the response the part's bytes came from.
  std::string Validator;
};

constexpr auto JsonFieldsOf(std::type_identity<PartRecord>) {
  return std::tuple{JsonField{"url", &PartRecord::Url}, JsonField{"size", &PartRecord::Size},
                    JsonField{"md5", &PartRecord::Md5}, JsonField{"sha256", &PartRecord::Sha256},
                    JsonField{"validator", &PartRecord::Validator}};
}

bool Usable(std::string_view validator) {
  if (validator.empty() || validator.size() > kMaxValidator) return false;
  return std::all_of(validator.begin(), validator.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

// What If-Range may carry for a response: a weak ETag cannot, so the date stands in.
std::string ValidatorOf(const DownloadHead& head) {
  if (Usable(head.etag) && !head.etag.starts_with("W/")) return head.etag;
  if (Usable(head.last_modified)) return head.last_modified;
  return "";
}

bool IsEntityTag(std::string_view validator) { return validator.starts_with('"'); }

void Delete(const std::string& path) { file_wrapper::DeleteFileIfExist(path); }

Error WriteRecord(const std::string& record_path, const PartRecord& record) {
  Result<std::string> text = Serialize(record);
  if (!text.ok()) return text.err;
  // A cut leaves the old record or the new one, never half of one.
  return file_wrapper::ReplaceWhole(record_path, text.value, 0666, false);
}

std::optional<PartRecord> ReadRecord(const std::string& record_path) {
  Result<platform::FileStatus> status = platform::Stat(record_path);
  if (!status.ok() || status.value.type != platform::FileType::kRegular ||
      status.value.size > kMaxRecordBytes) {
    return std::nullopt;
  }
  Result<std::string> text = file_wrapper::ReadAll(record_path);
  if (!text.ok()) return std::nullopt;
  Result<PartRecord> record = Deserialize<PartRecord>(text.value);
  if (!record.ok()) return std::nullopt;
  return std::move(record.value);
}

// Feeds the first `size` bytes of `path` to `digests`; false when they cannot all be read.
bool DigestPrefix(const std::string& path, std::int64_t size, hash_wrapper::DigestStream& digests) {
  if (size == 0) return true;
  Result<platform::UniqueFd> file = platform::OpenForReading(path);
  if (!file.ok()) return false;
  std::vector<char> buffer(256 * 1024);
  while (size > 0) {
    const auto want = static_cast<std::intptr_t>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(buffer.size())));
    Result<std::intptr_t> n = platform::ReadSome(file.value.get(), buffer.data(), want);
    if (!n.ok() || n.value <= 0) return false;
    digests.Update(buffer.data(), static_cast<std::size_t>(n.value));
    size -= n.value;
  }
  return true;
}

// How one request of a call ended.
enum class Ending {
  // The body is whole (as the server sent it): verify it.
  kWhole,
  // Nothing usable came; the part, if any, is as it was or gone as the rules say.
  kFailed,
  // A transfer broke off after it added bytes to a part worth resuming, on a server that takes
  // ranges: another request may continue it.
  kResumable,
};

class Transfer {
 public:
  Transfer(http_wrapper& client, const std::string& url, const std::string& path,
           const ExpectedContent& expected)
      : client_(client),
        url_(url),
        path_(path),
        part_(path + kPartSuffix),
        record_path_(part_ + kRecordSuffix),
        expected_(expected),
        bound_(std::max<std::int64_t>(expected.size, 0)) {}

  // One request, or two when the server's answer to a range makes the part start over.
  Ending Attempt() {
    const std::int64_t have = KeptPart();
    if (have > 0) {
      Log().Infof("the file [%s] continues from byte [%d] of [%d].", part_, have, expected_.size);
      if (!Seed(have)) {
        Log().Warnf("the part file [%s] cannot be read, fetching it again.", part_);
        DropPart();
        return Request(0, "");
      }
    }
    return Request(have, have > 0 ? record_.Validator : std::string());
  }

  // Moves the whole body to `path_` and proves it there with the usual lines.
  Error Verify() {
    hash_wrapper::FileDigests digests = digests_ ? digests_->Finish() : hash_wrapper::FileDigests{};
    digests_.reset();
    Delete(path_);
    if (Error err = platform::DefaultReplaceFileOps().Rename(part_, path_); !err.ok()) {
      DropPart();
      return err;
    }
    Delete(record_path_);
    const bool size_fits = expected_.size >= 0 &&
                           expected_.size <= std::numeric_limits<std::intptr_t>::max();
    if (verifyFileExist(path_) &&
        verifyFileSize(path_, size_fits ? static_cast<std::intptr_t>(expected_.size) : -1) &&
        !digests.md5.empty() && verifyDigests(path_, digests, expected_.md5, expected_.sha256)) {
      return {};
    }
    Delete(path_);
    return Error(kRejected);
  }

  const Error& error() const { return error_; }
  // The status of the response whose body the part holds (the last one written), 0 before one.
  long status() const { return status_; }

 private:
  enum class Verdict { kWrite, kStartOver, kUnsatisfiable };

  void DropPart() {
    digests_.reset();
    Delete(part_);
    Delete(record_path_);
  }

  // The bytes of a part that belongs to this download, with its record in `record_`; a part that
  // does not is deleted, and so is a record without its part.
  std::int64_t KeptPart() {
    const bool part_there = file_wrapper::Exists(part_);
    const bool record_there = file_wrapper::Exists(record_path_);
    if (!part_there && !record_there) return 0;
    std::optional<PartRecord> record = ReadRecord(record_path_);
    Result<platform::FileStatus> status = platform::Stat(part_);
    const bool matches = record && status.ok() &&
                         status.value.type == platform::FileType::kRegular &&
                         record->Url == url_ && record->Size == expected_.size &&
                         record->Md5 == expected_.md5 && record->Sha256 == expected_.sha256 &&
                         status.value.size <= bound_;
    if (!matches) {
      if (part_there) {
        Log().Warnf("the part file [%s] does not match its download, fetching it again.", part_);
      }
      DropPart();
      return 0;
    }
    record_ = std::move(*record);
    if (!Usable(record_.Validator)) record_.Validator.clear();
    return static_cast<std::int64_t>(status.value.size);
  }

  // Digests over the first `size` bytes of the part, read once.
  bool Seed(std::int64_t size) {
    digests_.emplace(!expected_.sha256.empty());
    if (DigestPrefix(part_, size, *digests_)) return true;
    digests_.reset();
    return false;
  }

  // Where the body of a response to a request from byte `from` goes, by the resumption rules.
  Result<std::int64_t> Place(std::int64_t from, const DownloadHead& head, Verdict& verdict) {
    verdict = Verdict::kWrite;
    const std::string validator = ValidatorOf(head);
    if (from == 0 || head.status == 200) {
      if (from > 0) {
        // If-Range did not match (the file changed) or the server ignores ranges.
        Log().Warnf("the server answered [200] to a range request for [%s]: the part file [%s] of "
                    "[%d] bytes is dropped, fetching it whole.",
                    url_, part_, from);
      }
      // From the start: whatever a plain request brings is the body to judge, as it always was;
      // only a 200 is worth continuing later.
      status_ = head.status;
      digests_.emplace(!expected_.sha256.empty());
      if (head.status != 200) {
        Delete(record_path_);
        return {0, {}};
      }
      record_ = PartRecord{url_, expected_.size, expected_.md5, expected_.sha256, validator};
      if (Error err = WriteRecord(record_path_, record_); !err.ok()) {
        // Without a record the part cannot be continued; the download itself goes on.
        Log().Warnf("cannot write the record of [%s]: %v", part_, err);
        Delete(record_path_);
      }
      return {0, {}};
    }
    if (head.status == 416) {
      verdict = Verdict::kUnsatisfiable;
      return {0, Error("requested range not satisfiable")};
    }
    const bool same_total = head.range_total == expected_.size;
    const bool fits = head.range_first >= 0 && head.range_first <= from &&
                      head.range_last < expected_.size;
    // A changed entity tag means other bytes, whatever the server did with If-Range.
    const bool same_entity = !IsEntityTag(record_.Validator) || head.etag.empty() ||
                             head.etag == record_.Validator;
    if (head.status != 206 || !same_total || !fits || !same_entity) {
      verdict = Verdict::kStartOver;
      if (!same_entity) {
        return {0, Errorf("its entity tag changed from %s to %s", record_.Validator, head.etag)};
      }
      return {0, Errorf("unusable answer to a range request: status %d", head.status)};
    }
    if (head.range_first < from && !Seed(head.range_first)) {
      verdict = Verdict::kStartOver;
      return {0, Error("the part file cannot be read")};
    }
    if (record_.Validator.empty() && !validator.empty()) {
      record_.Validator = validator;
      // On failure the old record still describes the part; it only lacks the validator.
      WriteRecord(record_path_, record_).IgnoreError();
    }
    status_ = head.status;
    return {head.range_first, {}};
  }

  Ending Request(std::int64_t from, const std::string& if_range) {
    Verdict verdict = Verdict::kWrite;
    RangedDownload request;
    request.from = from;
    request.if_range = if_range;
    request.max_bytes = bound_;
    request.place = [&](const DownloadHead& head) { return Place(from, head, verdict); };
    request.written = [this](const char* data, std::size_t size) {
      if (digests_) digests_->Update(data, size);
    };
    RangedOutcome outcome = client_.DownloadRange(url_, part_, request);
    const DownloadHead& head = outcome.head;
    if (outcome.err.ok()) {
      if (head.status == 206 && outcome.end != expected_.size) {
        // A shorter range than asked for: the rest is still to come.
        error_ = Errorf("range ended at byte %d of %d", outcome.end, expected_.size);
        return outcome.received > 0 ? Ending::kResumable : Ending::kFailed;
      }
      return Ending::kWhole;
    }
    error_ = std::move(outcome.err);
    if (verdict == Verdict::kUnsatisfiable) {
      Result<platform::FileStatus> status = platform::Stat(part_);
      if (status.ok() && static_cast<std::int64_t>(status.value.size) == expected_.size &&
          (head.range_total < 0 || head.range_total == expected_.size) && digests_) {
        // Nothing left to fetch: the part as it is goes to verification.
        return Ending::kWhole;
      }
    }
    if (verdict != Verdict::kWrite) {
      Log().Warnf("the server answered [%d] to a range request for [%s] (%v): the part file [%s] "
                  "is dropped, fetching it whole.",
                  head.status, url_, error_, part_);
      DropPart();
      return Request(0, "");
    }
    if (!outcome.head_seen) return Ending::kFailed;  // nothing changed on disk
    const bool resumable_body = head.status == 200 || head.status == 206;
    if (!resumable_body || error_.message() == kExceedsDeclaredSize || outcome.end <= 0 ||
        !file_wrapper::Exists(record_path_)) {
      DropPart();
      return Ending::kFailed;
    }
    return outcome.received > 0 && head.accepts_ranges ? Ending::kResumable : Ending::kFailed;
  }

  http_wrapper& client_;
  const std::string& url_;
  const std::string& path_;
  const std::string part_;
  const std::string record_path_;
  const ExpectedContent& expected_;
  const std::int64_t bound_;
  PartRecord record_;
  // The digests of the part's bytes from its first byte up to where the body is being written.
  std::optional<hash_wrapper::DigestStream> digests_;
  Error error_;
  long status_ = 0;
};

// A proxy's or server's error page taken for the package fails as a size or digest mismatch; the
// status it came with says why.
Error WithStatus(Error err, long status) {
  if (err.ok() || status == 0 || status == 200 || status == 206) return err;
  return Errorf("the server answered with status %d; %v", status, err);
}

}  // namespace

Error DownloadResumable(http_wrapper& client, const std::string& url, const std::string& path,
                        const ExpectedContent& expected, const ResumeOptions& options) {
  Log().Infof("from [%s] downlaod to [%s]...", url, path);
  Transfer transfer(client, url, path, expected);
  std::chrono::milliseconds backoff = options.first_backoff;
  const int attempts = std::max(options.attempts, 1);
  for (int attempt = 1;; ++attempt) {
    const Ending ending = transfer.Attempt();
    if (ending == Ending::kWhole) return WithStatus(transfer.Verify(), transfer.status());
    if (ending != Ending::kResumable || attempt >= attempts) break;
    Log().Warnf("download of [%s] broke off (%v), continuing in %dms.", url, transfer.error(),
                static_cast<std::int64_t>(backoff.count()));
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  return WithStatus(transfer.error(), transfer.status());
}

bool IsContentRejected(const Error& err) { return !err.ok() && err.message() == kRejected; }

}  // namespace lxu
