// Downloads that continue where an earlier attempt stopped: the body grows in "<path>.part" beside
// a small record of what it is, a cut transfer asks for the rest with a byte range, and the file
// is accepted only whole and by its digests. Runs on the task that holds the update cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "utils/http.h"

namespace lxu {

struct ExpectedContent {
  // The exact size in bytes; it also bounds every transfer. A negative size is never met.
  std::int64_t size = -1;
  // Lowercase hexadecimal digests; sha256 empty: not checked.
  std::string md5;
  std::string sha256;
};

struct ResumeOptions {
  // Requests per call; a further one follows only a transfer cut after it made progress on a
  // server that takes byte ranges.
  int attempts = 3;
  // The pause before the second request; it doubles for each further one, up to kMaxBackoff.
  std::chrono::milliseconds first_backoff{500};
};

inline constexpr std::chrono::milliseconds kMaxBackoff{8000};

// Fetches `url` into `path` through "<path>.part" and its record "<path>.part.json" (the URL, the
// expected size and digests, and the server's ETag or Last-Modified). A part whose record does
// not match `url` and `expected` is deleted and the body fetched from zero; a matching one is
// continued with "Range: bytes=<have>-" and "If-Range". Logs "from [%s] downlaod to [%s]..." first
// and, once a body is whole, the verification lines of update_verifier.h for `path`.
// Success: `path` holds exactly expected.size bytes with those digests (verified over the whole
// file), the part and its record gone. Failure: the error; a part worth resuming is left with its
// record, anything that cannot be resumed is deleted, and so is a whole body that fails its checks
// (IsContentRejected tells that case apart, unless the final response's status was not 200 or
// 206: the error then starts "the server answered with status <n>; " and IsContentRejected is
// false, so that the pass's record names it). A part that a range request cannot continue (the
// answer is a 200, or a 206 of another entity tag) is dropped with a Warn record saying so.
Error DownloadResumable(http_wrapper& client, const std::string& url, const std::string& path,
                        const ExpectedContent& expected, const ResumeOptions& options = {});

// True for the error DownloadResumable gives when a whole body failed its size or digests: the
// verification lines have said why already.
bool IsContentRejected(const Error& err);

}  // namespace lxu
