#include "update/update_http.h"

#include <chrono>
#include <map>

#include "base/logger.h"
#include "utils/http.h"
#include "utils/network.h"

#ifndef LXU_REQUEST_SIGN_KEY
#error "LXU_REQUEST_SIGN_KEY comes from the build (CMake cache setting of the same name)"
#endif

namespace lxu {
namespace {

// Shared with the update server; mixed into every signature, never sent.
constexpr std::string_view RequestSignKey = LXU_REQUEST_SIGN_KEY;

// For "  aa:bb  " the first kept index is 2 and the last is 6, so 5 characters are copied. The
// early return covers text without a non-space character, where substr would throw on npos.
std::string TrimSpaces(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string buildRequestUrlWith(const std::string& base, const std::string& product,
                                const std::string& mac, const std::string& version,
                                std::string_view key, std::int64_t timestamp_ms) {
  const std::string trimmed_mac = TrimSpaces(mac);
  Log().Infof("update request mac is [%s].", trimmed_mac);
  std::map<std::string, std::string> parameters{{"appName", product}, {"version", version}};
  if (!trimmed_mac.empty()) parameters["mac"] = trimmed_mac;
  parameters["timestamp"] = std::to_string(timestamp_ms);
  // The right side is evaluated before the left inserts "sign", so the signature covers only the
  // other parameters. Any parameter to be signed must be in the map by now.
  parameters["sign"] = CalcSign(key, parameters);

  // A base that already carries a query keeps it; the parameters are added to it.
  std::string url = base;
  char separator = base.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : parameters) {
    url += separator;
    url += PercentEncode(name);
    url += '=';
    url += PercentEncode(value);
    separator = '&';
  }
  return url;
}

std::string_view BuiltInRequestKey() { return RequestSignKey; }

std::string buildRequestUrl(const std::string& base, const std::string& product,
                            const std::string& mac, const std::string& version,
                            std::string_view key) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return buildRequestUrlWith(base, product, mac, version, key, now.count());
}

HttpProxy HttpProxyOf(const ProxyConfig& proxy) {
  return {proxy.Enable, proxy.Scheme, proxy.DNS, proxy.User, proxy.Password};
}

HttpLimits WithSettingsTrust(HttpLimits limits, const Settings& settings) {
  if (!settings.CaFile.empty()) limits.tls.ca_file = settings.CaFile;
  return limits;
}

namespace {

// fetchUpdateDocument, telling a body that could not be read whole apart.
struct Fetched {
  Result<UpdateDocument> document;
  bool body_failed = false;
};

Fetched Fetch(const std::string& url, const ProxyConfig& proxy, const HttpLimits& limits,
              std::size_t max_body, const GetOptions& options) {
  Fetched out;
  auto client = NewHttpClient(HttpProxyOf(proxy), limits);
  if (!client.ok()) {
    out.document.err = std::move(client.err);
    return out;
  }
  auto response = client.value.Get(url, max_body, options);
  if (!response.ok()) {
    out.document.err = std::move(response.err);
    return out;
  }
  HttpResponse& got = response.value;
  const bool conditional = !options.if_none_match.empty() || !options.if_modified_since.empty();
  if (got.status != 200 && !(got.status == 304 && conditional)) {
    // A proxy's or server's error page is no manifest: it is not read further.
    out.document.err = Errorf("Get \"%s\": the server answered with status %d", url, got.status);
    return out;
  }
  if (!got.body_error.ok()) {
    out.body_failed = true;
    out.document.err = std::move(got.body_error);
    return out;
  }
  out.document.value = {got.status, std::move(got.body), std::move(got.etag),
                        std::move(got.last_modified)};
  return out;
}

}  // namespace

Result<UpdateDocument> fetchUpdateDocument(const std::string& url, const ProxyConfig& proxy,
                                           const HttpLimits& limits, std::size_t max_body,
                                           const GetOptions& options) {
  return Fetch(url, proxy, limits, max_body, options).document;
}

Result<UpdateDocument> queryUpdateDocument(const std::string& url, const ProxyConfig& proxy,
                                           const HttpLimits& limits, std::size_t max_body,
                                           const GetOptions& options) {
  Fetched fetched = Fetch(url, proxy, limits, max_body, options);
  if (!fetched.document.ok()) {
    if (fetched.body_failed) {
      Log().Errorf("body read fail: %s", fetched.document.err);
    } else {
      Log().Errorf("update query failed: %v", fetched.document.err);
    }
  }
  return std::move(fetched.document);
}

Result<std::string> getUpdateInfo(const std::string& url, const ProxyConfig& proxy,
                                  const HttpLimits& limits, std::size_t max_body) {
  Result<UpdateDocument> document = queryUpdateDocument(url, proxy, limits, max_body, {});
  if (!document.ok()) return {"", std::move(document.err)};
  return {std::move(document.value.body), Error()};
}

}  // namespace lxu
