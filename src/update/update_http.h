// The update query of one update cycle: the signed query address, and the manifest body the update
// server answers with. No state of its own; safe from several cycles at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/settings.h"
#include "model/proxy_config.h"
#include "utils/http.h"

namespace lxu {

// The query address: `base`, then "?" (or "&" when `base` already has a query) and the parameters
// "appName", "version", "mac" (trimmed of spaces; left out when that leaves nothing), "timestamp"
// (now, milliseconds since the Unix epoch) and "sign", names and values percent-encoded. Signed
// with `key` (the request key), which is never sent or logged. Logs Info "update request mac is
// [%s]." Never fails.
std::string buildRequestUrl(const std::string& base, const std::string& product,
                            const std::string& mac, const std::string& version,
                            std::string_view key);

// The request key this build was made with (the CMake setting LXU_REQUEST_SIGN_KEY).
std::string_view BuiltInRequestKey();

// buildRequestUrl with the key and the time given.
std::string buildRequestUrlWith(const std::string& base, const std::string& product,
                                const std::string& mac, const std::string& version,
                                std::string_view key, std::int64_t timestamp_ms);

// The HTTP client's proxy from the command line's proxy settings.
HttpProxy HttpProxyOf(const ProxyConfig& proxy);

// `limits` trusting the CAs of -ca-file (Settings::CaFile) when it was given; unchanged otherwise.
HttpLimits WithSettingsTrust(HttpLimits limits, const Settings& settings);

// The answer to a GET of the update query or of its signature document.
struct UpdateDocument {
  // 200, or 304 (no body) when the request was conditional.
  long status = 0;
  std::string body;
  // The validators it came with, as sent (empty when absent).
  std::string etag;
  std::string last_modified;
};

// GETs `url` through a client built from `proxy` and `limits`, with `options`. Fails, logging
// nothing, on a transport failure (a silent server included, after the stall limit), on a body
// that cannot be read whole (also one longer than `max_body`, counted decoded) and on any status
// but 200, or 304 when `options` carries a validator; the error says which, and an error page is
// never read as the document.
Result<UpdateDocument> fetchUpdateDocument(const std::string& url, const ProxyConfig& proxy,
                                           const HttpLimits& limits, std::size_t max_body,
                                           const GetOptions& options = {});

// The update query: fetchUpdateDocument's body. A failure is logged at Error: "body read fail: %s"
// for a body that broke off or grew too long, "update query failed: %v" for any other (the
// transport's own message, or the status the server answered).
Result<std::string> getUpdateInfo(const std::string& url, const ProxyConfig& proxy,
                                  const HttpLimits& limits = {},
                                  std::size_t max_body = http_wrapper::kMaxGetBody);

// The update query with `options` (a conditional query, a compressed answer): the whole answer,
// a 304 included, with a failure logged as getUpdateInfo logs it.
Result<UpdateDocument> queryUpdateDocument(const std::string& url, const ProxyConfig& proxy,
                                           const HttpLimits& limits, std::size_t max_body,
                                           const GetOptions& options);

// A release's signature document holds a few signatures of a few hundred bytes each; anything
// longer is refused before it is parsed.
inline constexpr std::size_t kMaxSignatureDocument = std::size_t{64} << 10;

}  // namespace lxu
