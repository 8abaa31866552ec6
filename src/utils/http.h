// HTTP on libcurl: a client built from the proxy settings, one GET into memory, and a download
// streamed into a file. A client belongs to the step that made it; no sharing between tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/proxy_config.h"
#include "utils/error.h"

namespace lxu {

// Limits left to the transport; injectable so tests run in seconds.
struct HttpLimits {
  std::chrono::seconds connect_timeout{30};
  // A transfer that stays below 1 byte per second for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the body could not be read whole after the headers had arrived ("body read fail").
  Error body_error;
};

class http_wrapper {
 public:
  // An empty client; only NewHttpClient makes usable ones.
  http_wrapper();
  http_wrapper(http_wrapper&&) noexcept;
  http_wrapper& operator=(http_wrapper&&) noexcept;
  ~http_wrapper();

  // One GET. A transport failure before the response headers: the error, no response. The body
  // is read up to `max_body` bytes; beyond that, or when it breaks off, body_error is set.
  Result<HttpResponse> Get(const std::string& url, std::size_t max_body = 16u << 20);

  // Streams the body of `url` into `path` (0666 before the umask, truncated; the folder is made
  // first). Transport failure before the body: the error, `path` untouched. A failure part way, or
  // a body growing past `max_bytes` ("download exceeds the declared size"): the error, the partial
  // file stays. Status codes are not judged.
  Error Download(const std::string& url, const std::string& path,
                 std::optional<std::int64_t> max_bytes = std::nullopt);

 private:
  struct Impl;
  explicit http_wrapper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<http_wrapper> NewHttpClient(const ProxyConfig&, const HttpLimits&);
};

// Builds a client. With the proxy disabled the environment's proxy variables apply; enabled, every
// request goes through "<scheme>://<dns>", and user and password (when both are set) travel only
// on the CONNECT of an https target. A proxy address that does not parse is logged at Error and
// requests go direct. The error result is always empty.
Result<http_wrapper> NewHttpClient(const ProxyConfig& proxy, const HttpLimits& limits = {});

}  // namespace lxu
