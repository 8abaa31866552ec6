// The update query of one update cycle: the signed query address, and the manifest body the update
// server answers with. No state of its own; safe from several cycles at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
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

// GETs `url` through a client built from `proxy` and `limits` and returns the body, whatever the
// status. A transport failure (a silent server included, after the stall limit): its error, not
// logged. A body that cannot be read whole (also one longer than `max_body`): Error
// "body read fail: %s" and the error.
Result<std::string> getUpdateInfo(const std::string& url, const ProxyConfig& proxy,
                                  const HttpLimits& limits = {},
                                  std::size_t max_body = http_wrapper::kMaxGetBody);

// A release's signature document holds a few signatures of a few hundred bytes each; anything
// longer is refused before it is parsed.
inline constexpr std::size_t kMaxSignatureDocument = std::size_t{64} << 10;

}  // namespace lxu
