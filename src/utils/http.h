// HTTP on libcurl: a client built from the proxy settings, one GET into memory, and a download
// streamed into a file. A client belongs to the step that made it and is used by one task at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// Limits on the transport; injectable so tests run in seconds.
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
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the body could not be read whole after the headers had arrived: it broke off, stalled,
  // or grew past the read limit. `body` then holds what was read.
  Error body_error;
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
  Result<HttpResponse> Get(const std::string& url, std::size_t max_body = kMaxGetBody);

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

 private:
  struct Impl;
  explicit http_wrapper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<http_wrapper> NewHttpClient(const HttpProxy&, const HttpLimits&);
};

// Builds a client. Proxy disabled: the environment's proxy variables apply (http_proxy or
// HTTP_PROXY, https_proxy or HTTPS_PROXY, no_proxy or NO_PROXY). Enabled: every request, loopback
// included and whatever NO_PROXY says, goes through "<scheme>://<dns>"; when user and password are
// both set, "Proxy-Authorization: Basic ..." travels only on the CONNECT of an https target. An
// address that does not parse is logged at Error (the parser's text alone) and the client's
// requests go direct. The password is never logged. The error result is always empty.
Result<http_wrapper> NewHttpClient(const HttpProxy& proxy, const HttpLimits& limits = {});

}  // namespace lxu
