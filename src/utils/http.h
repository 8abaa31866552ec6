// HTTP on libcurl: a client built from the proxy settings, one GET into memory, and a download
// streamed into a file. A client belongs to the step that made it and is used by one task at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "utils/hash_wrapper.h"

namespace lxu {

// A fixed HTTP proxy; disabled, the environment's proxy variables apply.
struct HttpProxy {
  bool enabled = false;
  std::string scheme;
  // Host, optionally with port.
  std::string address;
  std::string user;
  // Never logged.
  std::string password;
};

// Which certificate authorities an https connection trusts.
struct HttpTls {
  // Empty: the system's (the CA bundle and folder libcurl was built with on Linux, the Windows
  // root store). Otherwise a PEM file whose CAs are trusted instead of the system's, on Windows
  // too. A file that cannot be read or holds no certificate makes no client at all: no request
  // goes out, http or https, rather than one verified against something else.
  std::string ca_file;
};

// Limits on the transport; injectable so tests run in seconds. It also carries the TLS trust,
// which travels along to every place that makes a client.
struct HttpLimits {
  // Connecting, including the proxy's CONNECT and the TLS handshake.
  std::chrono::seconds connect_timeout{30};
  // A transfer (waiting for the headers included) that moves fewer than `stall_bytes_per_second`
  // bytes a second for this long is abandoned with a transport error. Below 1 KiB/s for a whole
  // minute a server is stalled or dripping: at that rate a single package would hold the cycle for
  // hours, and the next cycle asks again.
  std::chrono::seconds stall_timeout{60};
  long stall_bytes_per_second = 1024;
  // The whole request, redirects included, from the first connect to the last body byte; zero for
  // none. Small documents fetched before anything is verified need it: the stall limit alone lets
  // a server that drips just above it hold the cycle for hours.
  std::chrono::milliseconds total_timeout{0};
  HttpTls tls = {};
};

// The User-Agent of every request: "LxUpdater/<version> (<os>; <arch>)", the project's version,
// "linux" or "windows", "x86_64" or "x86".
std::string HttpUserAgent();
// The same text from its parts.
std::string HttpUserAgentFor(std::string_view version, std::string_view os, std::string_view arch);

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the body could not be read whole after the headers had arrived: it broke off, stalled,
  // or grew past the read limit. `body` then holds what was read.
  Error body_error;
  // The final response's validators, as sent (empty when absent).
  std::string etag;
  std::string last_modified;
};

// What a GET asks beyond its address.
struct GetOptions {
  // Sent as "If-None-Match" and "If-Modified-Since" when not empty (a conditional request: the
  // answer may be 304 with no body).
  std::string if_none_match;
  std::string if_modified_since;
  // Offers the compressed encodings this libcurl decodes ("Accept-Encoding"), and decodes a body
  // that comes encoded, asked or not; the read limit counts decoded bytes, so a small body that
  // inflates past it fails there.
  bool compressed = false;
};

// The error of a download whose body grows past its bound.
inline constexpr char kExceedsDeclaredSize[] = "download exceeds the declared size";

// The head of a download's final response, as far as continuing a transfer needs it.
struct DownloadHead {
  long status = 0;
  // From "Content-Range: bytes <first>-<last>/<total>"; -1 where absent or not a number ("*").
  std::int64_t range_first = -1;
  std::int64_t range_last = -1;
  std::int64_t range_total = -1;
  // The validators, as sent (empty when absent).
  std::string etag;
  std::string last_modified;
  // "Accept-Ranges: bytes" came with it, or it is a 206.
  bool accepts_ranges = false;
};

// A download that may continue a file already partly there.
struct RangedDownload {
  // Above zero: the request asks "Range: bytes=<from>-".
  std::int64_t from = 0;
  // With a range and non-empty: sent as "If-Range" (an entity tag or a Last-Modified date).
  std::string if_range;
  // The file never grows past this many bytes ("download exceeds the declared size"); -1: no bound.
  std::int64_t max_bytes = -1;
  // Called once the final response's head is in: the byte of the file at which its body is written
  // (the file is cut there), or an error, which leaves the file untouched and ends the request
  // with that error. Must be set.
  std::function<Result<std::int64_t>(const DownloadHead&)> place;
  // Called with every run of bytes written to the file, in order; may be empty.
  std::function<void(const char*, std::size_t)> written;
};

struct RangedOutcome {
  DownloadHead head;
  // The final response's head arrived and `place` was asked.
  bool head_seen = false;
  // The file's size after the request; -1 when nothing was placed.
  std::int64_t end = -1;
  // Body bytes written by this request.
  std::int64_t received = 0;
  // Empty when the whole body arrived and was written.
  Error err;
};

class http_wrapper {
 public:
  // Redirects followed per request; one more is an error.
  static constexpr int kMaxRedirects = 10;
  // Get reads no more of a body than this by default.
  static constexpr std::size_t kMaxGetBody = std::size_t{16} << 20;

  // An empty client; only NewHttpClient makes usable ones.
  http_wrapper();
  http_wrapper(http_wrapper&&) noexcept;
  http_wrapper& operator=(http_wrapper&&) noexcept;
  ~http_wrapper();

  // One GET; only http and https are spoken, also on redirects. A failure before the final
  // response's headers (connection, TLS, proxy refusal, too many redirects): the error, no
  // response. Otherwise the response, whatever its status, with the body read up to `max_body`
  // bytes; a body that breaks off or is longer sets body_error.
  Result<HttpResponse> Get(const std::string& url, std::size_t max_body = kMaxGetBody,
                           const GetOptions& options = {});

  // Streams the body of `url` into `path`. Logs Info "from [%s] downlaod to [%s]..." first.
  // Once the final response's headers are in (whatever the status), the folder is made and `path`
  // is created or truncated (0666 before the umask); a failure there is logged at Error and
  // returned. Before that point a failure returns the error with `path` untouched; after it, a
  // failure (body cut short or stalled, write error, a body growing past `max_bytes`: "download
  // exceeds the declared size") returns the error and leaves the partial file. Success: the whole
  // body is in `path`, and with `digests` its MD5 (and SHA-256 when `sha256`) are there too,
  // computed as it was written; otherwise they are left empty.
  Error Download(const std::string& url, const std::string& path,
                 std::optional<std::int64_t> max_bytes = std::nullopt,
                 hash_wrapper::FileDigests* digests = nullptr, bool sha256 = false);

  // Streams the body of `url` into `path` where `request.place` says, creating the file (0666
  // before the umask) when missing; its folder is made before `place` is asked. Logs nothing but a failure to open the file
  // ("create download file fail,file is [%s]." at Error). A failure before the final response's
  // head leaves `path` untouched; after the body was placed, what was written stays.
  RangedOutcome DownloadRange(const std::string& url, const std::string& path,
                              const RangedDownload& request);

 private:
  struct Impl;
  explicit http_wrapper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<http_wrapper> NewHttpClient(const HttpProxy&, const HttpLimits&);
};

// Builds a client. Proxy disabled: the environment's proxy variables apply (http_proxy or
// HTTP_PROXY, https_proxy or HTTPS_PROXY, no_proxy or NO_PROXY). Enabled: every request, loopback
// included and whatever NO_PROXY says, goes through "<scheme>://<dns>". When user and password are
// both set, "Proxy-Authorization: Basic ..." travels unasked only on the CONNECT of an https
// target; a proxy that answers that CONNECT with 407 offering another scheme, or a plain request
// with 407, gets the credentials in the scheme it offers (Basic, Digest, NTLM or Negotiate, as
// this libcurl has them), and a proxy that never asks never sees them. An address that does not
// parse is logged at Error (the parser's text alone) and the client's requests go direct. The
// password is never logged. Fails, logging nothing, only when limits.tls names a CA file that
// cannot be read or holds no certificate; the error names the file.
Result<http_wrapper> NewHttpClient(const HttpProxy& proxy, const HttpLimits& limits = {});

}  // namespace lxu
