#include "utils/http.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/sprintf.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "utils/file_wrapper.h"

#ifndef LXU_PROJECT_VERSION
#error "LXU_PROJECT_VERSION comes from the build (the CMake project's version)"
#endif

namespace lxu {
namespace {

void EnsureCurlInitialised() {
  // Once per process, before the first handle; thread-safe through the static's initialisation.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The scheme of a request URL in lower case; "http" when none is given (curl guesses it so).
std::string SchemeOf(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "";
  CurlText owned(scheme);
  std::string out(scheme);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Statuses on which a request follows the Location header.
bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the body of the final response goes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's headers are complete; the body (possibly empty) follows.
  virtual Error Begin(const DownloadHead& head) = 0;
  virtual Error Write(const char* data, std::size_t size) = 0;
};

// A decimal number of at most 18 digits filling `text`; -1 otherwise.
std::int64_t ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "bytes <first>-<last>/<total>" or "bytes */<total>"; what does not parse stays -1.
void ParseContentRange(std::string_view value, DownloadHead& head) {
  if (!StartsWithNoCase(value, "bytes ")) return;
  value = TrimSpace(value.substr(6));
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return;
  head.range_total = ParseCount(value.substr(slash + 1));
  const std::string_view span = value.substr(0, slash);
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return;
  head.range_first = ParseCount(span.substr(0, dash));
  head.range_last = ParseCount(span.substr(dash + 1));
  if (head.range_first < 0 || head.range_last < head.range_first) {
    head.range_first = head.range_last = -1;
  }
}

// One request/response exchange on the wire (one hop of a redirect chain).
struct Exchange {
  BodySink* sink = nullptr;
  long status = 0;
  // What the current response's headers said so far.
  DownloadHead head;
  bool location_seen = false;
  // The response is a redirect that will be followed: its body is discarded.
  bool redirecting = false;
  // The final response's headers are complete; failures from here on are body failures.
  bool headers_done = false;
  // The proxy is offered credentials when it asks: a 407 may be followed by the retried request's
  // response, so it counts as final only once its body starts or the transfer ends.
  bool negotiating = false;
  bool challenge_pending = false;
  Error sink_error;
  char error_text[CURL_ERROR_SIZE] = {};
};

long ParseStatus(std::string_view status_line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (std::size_t i = space + 1;
       i < status_line.size() && status_line[i] >= '0' && status_line[i] <= '9'; ++i) {
    status = status * 10 + (status_line[i] - '0');
    if (status > 999) return 0;
  }
  return status;
}

// The current response is the final one: the sink is told; false when it refuses.
bool BeginFinal(Exchange& exchange) {
  exchange.headers_done = true;
  exchange.challenge_pending = false;
  DownloadHead& head = exchange.head;
  head.status = exchange.status;
  if (head.status == 206) head.accepts_ranges = true;
  if (Error err = exchange.sink->Begin(head); !err.ok()) {
    exchange.sink_error = std::move(err);
    return false;
  }
  return true;
}

std::size_t OnHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Trailers of a chunked body arrive here too; they change nothing.
  if (exchange->headers_done || exchange->redirecting) return n;
  const std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    exchange->status = ParseStatus(line);
    exchange->head = DownloadHead{};
    exchange->location_seen = false;
    exchange->challenge_pending = false;
    return n;
  }
  if (StartsWithNoCase(line, "location:")) {
    if (!TrimSpace(line.substr(9)).empty()) exchange->location_seen = true;
    return n;
  }
  DownloadHead& head = exchange->head;
  if (StartsWithNoCase(line, "content-range:")) {
    ParseContentRange(TrimSpace(line.substr(14)), head);
    return n;
  }
  if (StartsWithNoCase(line, "etag:")) {
    head.etag = std::string(TrimSpace(line.substr(5)));
    return n;
  }
  if (StartsWithNoCase(line, "last-modified:")) {
    head.last_modified = std::string(TrimSpace(line.substr(14)));
    return n;
  }
  if (StartsWithNoCase(line, "accept-ranges:")) {
    if (StartsWithNoCase(TrimSpace(line.substr(14)), "bytes")) head.accepts_ranges = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  if (exchange->status >= 100 && exchange->status < 200) return n;  // interim response
  if (IsFollowedRedirect(exchange->status) && exchange->location_seen) {
    exchange->redirecting = true;
    return n;
  }
  if (exchange->negotiating && exchange->status == 407) {
    // curl answers the challenge with another request and skips this body, or gives up and
    // hands the body on: only then is this the final response.
    exchange->challenge_pending = true;
    return n;
  }
  return BeginFinal(*exchange) ? n : 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (exchange->redirecting) return n;
  // A 407 whose challenge curl did not answer, or (not with HTTP/1.1 and 2, but be safe) a body
  // without a header block ending first.
  if (!exchange->headers_done && !BeginFinal(*exchange)) return CURL_WRITEFUNC_ERROR;
  if (Error err = exchange->sink->Write(data, n); !err.ok()) {
    exchange->sink_error = std::move(err);
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

class MemorySink : public BodySink {
 public:
  explicit MemorySink(std::size_t max_body) : max_body_(max_body) {}
  Error Begin(const DownloadHead& head) override {
    head_ = head;
    return {};
  }
  Error Write(const char* data, std::size_t size) override {
    if (size > max_body_ - body_.size()) {
      return Errorf("response body exceeds the read limit of %d bytes", max_body_);
    }
    // Called from inside curl: an exception must not cross its frames.
    try {
      body_.append(data, size);
    } catch (const std::bad_alloc&) {
      return Errorf("response body of %d bytes does not fit in memory", body_.size() + size);
    }
    return {};
  }
  std::string& body() { return body_; }
  // The final response's head.
  DownloadHead& head() { return head_; }

 private:
  std::size_t max_body_;
  std::string body_;
  DownloadHead head_;
};

class FileSink : public BodySink {
 public:
  // `digests`: whether the body's digests are taken as it is written (SHA-256 with `sha256`).
  FileSink(const std::string& path, std::optional<std::int64_t> max_bytes, bool digests,
           bool sha256)
      : path_(path), max_bytes_(max_bytes), digests_wanted_(digests), sha256_(sha256) {}

  Error Begin(const DownloadHead&) override {
    file_wrapper::EnsureBaseDir(path_);
    Result<platform::UniqueFd> file = platform::OpenForWriting(path_, 0666);
    if (!file.ok()) {
      Log().Errorf("create download file fail,file is [%s].", path_);
      return file.err;
    }
    fd_ = std::move(file.value);
    written_ = 0;
    // The file starts over, and so do its digests.
    if (digests_wanted_) digests_.emplace(sha256_);
    return {};
  }

  Error Write(const char* data, std::size_t size) override {
    if (max_bytes_ && std::cmp_greater(static_cast<std::uint64_t>(written_) + size, *max_bytes_)) {
      return Error(kExceedsDeclaredSize);
    }
    if (Error err = platform::WriteAll(fd_.get(), data, static_cast<std::intptr_t>(size)); !err.ok())
      return Errorf("%s (%s)", err.message(), path_);
    written_ += static_cast<std::int64_t>(size);
    if (digests_) digests_->Update(data, size);
    return {};
  }

  // The digests of everything written since the last Begin; empty when none were taken.
  hash_wrapper::FileDigests Digests() {
    return digests_ ? digests_->Finish() : hash_wrapper::FileDigests{};
  }

 private:
  const std::string& path_;
  std::optional<std::int64_t> max_bytes_;
  const bool digests_wanted_;
  const bool sha256_;
  platform::UniqueFd fd_;
  std::int64_t written_ = 0;
  std::optional<hash_wrapper::DigestStream> digests_;
};

// The body of a ranged download, written where the request's `place` says.
class RangedSink : public BodySink {
 public:
  RangedSink(const std::string& path, const RangedDownload& request, RangedOutcome& outcome)
      : path_(path), request_(request), outcome_(outcome) {}

  Error Begin(const DownloadHead& head) override {
    outcome_.head = head;
    outcome_.head_seen = true;
    // Made first: what `place` keeps beside the file lives in the same folder.
    file_wrapper::EnsureBaseDir(path_);
    Result<std::int64_t> at = request_.place(head);
    if (!at.ok()) return std::move(at.err);
    if (at.value < 0 || (request_.max_bytes >= 0 && at.value > request_.max_bytes)) {
      return Error(kExceedsDeclaredSize);
    }
    Result<platform::UniqueFd> file = platform::OpenForUpdate(path_, 0666);
    if (!file.ok()) {
      Log().Errorf("create download file fail,file is [%s].", path_);
      return file.err;
    }
    fd_ = std::move(file.value);
    if (Error err = platform::SetSizeAndPosition(fd_.get(), at.value); !err.ok())
      return Errorf("%s (%s)", err.message(), path_);
    outcome_.end = at.value;
    return {};
  }

  Error Write(const char* data, std::size_t size) override {
    if (request_.max_bytes >= 0 &&
        std::cmp_greater(static_cast<std::uint64_t>(outcome_.end) + size, request_.max_bytes)) {
      return Error(kExceedsDeclaredSize);
    }
    if (Error err = platform::WriteAll(fd_.get(), data, static_cast<std::intptr_t>(size)); !err.ok())
      return Errorf("%s (%s)", err.message(), path_);
    outcome_.end += static_cast<std::int64_t>(size);
    outcome_.received += static_cast<std::int64_t>(size);
    if (request_.written) request_.written(data, size);
    return {};
  }

 private:
  const std::string& path_;
  const RangedDownload& request_;
  RangedOutcome& outcome_;
  platform::UniqueFd fd_;
};

enum class ProxyMode {
  // The environment's proxy variables decide.
  kEnvironment,
  // Everything through one proxy.
  kFixed,
  // No proxy at all.
  kDirect,
};

// libcurl leaves the upper-case HTTP_PROXY alone; the environment's proxy variables include it.
const char* UpperCaseHttpProxy() {
  const char* lower = std::getenv("http_proxy");
  if (lower != nullptr && *lower != '\0') return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper != nullptr && *upper != '\0' ? upper : nullptr;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A CA file that curl could not use would fail every https request one by one, each with a text
// about the handshake; said once and plainly, before anything is sent.
Error CheckCaFile(const std::string& path) {
  Result<std::string> text = file_wrapper::ReadAll(path);
  if (!text.ok()) return Errorf("the CA file [%s] cannot be read: %v", path, text.err);
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(text.value.data(), static_cast<int>(std::min<std::size_t>(
                                              text.value.size(), std::size_t{1} << 30))));
  std::unique_ptr<X509, X509Deleter> first(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!first) return Errorf("the CA file [%s] holds no PEM certificate", path);
  return {};
}

}  // namespace

std::string HttpUserAgentFor(std::string_view version, std::string_view os,
                             std::string_view arch) {
  return Sprintf("LxUpdater/%s (%s; %s)", version, os, arch);
}

std::string HttpUserAgent() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return HttpUserAgentFor(LXU_PROJECT_VERSION, os, arch);
}

struct http_wrapper::Impl {
  HttpLimits limits;
  ProxyMode mode = ProxyMode::kEnvironment;
  std::string proxy_url;
  // The CONNECT request's extra headers; null when there are none.
  Slist connect_headers;
  // Both set, or both empty. Given to curl only where the proxy may ask for them (never logged).
  std::string proxy_user;
  std::string proxy_password;
  // Empty: the system's CAs.
  std::string ca_file;
  std::string user_agent = HttpUserAgent();
  // One handle for all requests of this client, so that connections are reused.
  CurlHandle curl;
  // The request being run asks for a compressed body (GetOptions::compressed).
  bool compressed = false;

  // Outcome of one request: the error, and whether the final response's headers had arrived.
  struct Outcome {
    Error err;
    bool headers_done = false;
    long status = 0;
  };

  bool HasCredentials() const { return mode == ProxyMode::kFixed && !proxy_user.empty(); }

  // `remaining`: what is left of the whole request's deadline, or nullopt when it has none.
  // `answer_challenges`: an https request's second try, after the proxy refused the CONNECT that
  // carried Basic unasked; a plain request always answers a proxy's challenge.
  void Prepare(const std::string& url, Exchange& exchange,
               std::optional<std::chrono::milliseconds> remaining, curl_slist* headers,
               bool answer_challenges) {
    CURL* c = curl.get();
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A server's redirect must not reach local files or other protocols.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connect_timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    if (remaining) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining->count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, exchange.error_text);
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    if (!ca_file.empty()) {
      // Instead of the system's CAs, not beside them: the built-in folder goes too.
      curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // "": every encoding this libcurl decodes; the write callback then sees decoded bytes.
    if (compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    switch (mode) {
      case ProxyMode::kFixed:
        curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
        // NO_PROXY and loopback targets do not bypass a configured proxy.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        // Basic goes unasked on the tunnel request only; a plain http request through the proxy
        // would carry it in the clear in every forwarded request, so it is set per hop.
        if (!HasCredentials()) break;
        if (SchemeOf(url) == "https" && !answer_challenges) {
          curl_easy_setopt(c, CURLOPT_PROXYHEADER, connect_headers.get());
          curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
          break;
        }
        // More than one scheme: curl sends nothing until a 407 names the one the proxy takes.
        exchange.negotiating = true;
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
        break;
      case ProxyMode::kDirect:
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        break;
      case ProxyMode::kEnvironment:
        if (SchemeOf(url) == "http") {
          if (const char* proxy = UpperCaseHttpProxy()) curl_easy_setopt(c, CURLOPT_PROXY, proxy);
        }
        break;
    }
  }

  // The proxy refused the CONNECT that carried Basic unasked, with 407 and a challenge in a
  // scheme other than Basic (a Basic one refused those very credentials already).
  bool TunnelWantsAnotherScheme(const std::string& url, const Exchange& exchange) {
    if (!HasCredentials() || exchange.headers_done || !exchange.sink_error.ok() ||
        SchemeOf(url) != "https") {
      return false;
    }
    long connect_code = 0;
    long offered = 0;
    if (curl_easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_PROXYAUTH_AVAIL, &offered) != CURLE_OK) {
      return false;
    }
    return connect_code == 407 &&
           (static_cast<unsigned long>(offered) & ~static_cast<unsigned long>(CURLAUTH_BASIC)) != 0;
  }

  // `headers`: extra request headers (sent on every hop), or null.
  Outcome Run(const std::string& url, BodySink& sink, curl_slist* headers = nullptr) {
    std::string current = url;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limits.total_timeout;
    for (int redirects = 0;; ++redirects) {
      Exchange exchange;
      CURLcode code = CURLE_OK;
      std::string next;
      for (bool answer_challenges = false;;) {
        exchange = Exchange{};
        exchange.sink = &sink;
        std::optional<std::chrono::milliseconds> remaining;
        if (limits.total_timeout.count() > 0) {
          // At least 1 ms: curl reads 0 as "no limit".
          remaining = std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
        Prepare(current, exchange, remaining, headers, answer_challenges);
        code = curl_easy_perform(curl.get());
        if (code == CURLE_OK && exchange.redirecting) {
          char* location = nullptr;
          if (curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
              location != nullptr) {
            next = location;
          }
        }
        const bool retry = code != CURLE_OK && !answer_challenges && TunnelWantsAnotherScheme(current, exchange);
        // The handle keeps its connections but must not point at this exchange any longer.
        curl_easy_reset(curl.get());
        if (!retry) break;
        answer_challenges = true;
      }
      if (code != CURLE_OK) {
        Outcome outcome{Error(), exchange.headers_done, exchange.status};
        if (!exchange.sink_error.ok()) {
          outcome.err = std::move(exchange.sink_error);
        } else {
          const char* detail =
              exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(code);
          outcome.err = Errorf("Get \"%s\": %s", current, detail);
        }
        return outcome;
      }
      if (!exchange.redirecting) {
        if (!exchange.headers_done) {
          exchange.headers_done = true;
          exchange.head.status = exchange.status;
          if (Error err = sink.Begin(exchange.head); !err.ok())
            return {std::move(err), true, exchange.status};
        }
        return {Error(), true, exchange.status};
      }
      if (redirects == kMaxRedirects) {
        return {Errorf("Get \"%s\": stopped after %d redirects", current, kMaxRedirects), false,
                exchange.status};
      }
      if (next.empty()) {
        return {Errorf("Get \"%s\": failed to follow the redirect", current), false,
                exchange.status};
      }
      current = std::move(next);
    }
  }
};

http_wrapper::http_wrapper() = default;
http_wrapper::http_wrapper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
http_wrapper::http_wrapper(http_wrapper&&) noexcept = default;
http_wrapper& http_wrapper::operator=(http_wrapper&&) noexcept = default;
http_wrapper::~http_wrapper() = default;

Result<HttpResponse> http_wrapper::Get(const std::string& url, std::size_t max_body,
                                       const GetOptions& options) {
  if (!impl_) return {{}, Error("http client not created")};
  Slist headers;
  for (const auto& [name, value] : {std::pair{"If-None-Match: ", &options.if_none_match},
                                    std::pair{"If-Modified-Since: ", &options.if_modified_since}}) {
    if (value->empty()) continue;
    // A validator comes from a stored response: it must not smuggle a header of its own.
    if (value->find_first_of("\r\n") != std::string::npos) continue;
    const std::string line = name + *value;
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return {{}, Error("http client: out of memory for the request headers")};
    headers.release();
    headers.reset(list);
  }
  MemorySink sink(max_body);
  impl_->compressed = options.compressed;
  Impl::Outcome outcome = impl_->Run(url, sink, headers.get());
  impl_->compressed = false;
  if (!outcome.err.ok() && !outcome.headers_done) return {{}, std::move(outcome.err)};
  HttpResponse response;
  response.status = outcome.status;
  response.body = std::move(sink.body());
  response.body_error = std::move(outcome.err);
  response.etag = std::move(sink.head().etag);
  response.last_modified = std::move(sink.head().last_modified);
  return {std::move(response), Error()};
}

Error http_wrapper::Download(const std::string& url, const std::string& path,
                             std::optional<std::int64_t> max_bytes,
                             hash_wrapper::FileDigests* digests, bool sha256) {
  Log().Infof("from [%s] downlaod to [%s]...", url, path);
  if (digests != nullptr) *digests = {};
  if (!impl_) return Error("http client not created");
  FileSink sink(path, max_bytes, digests != nullptr, sha256);
  Error err = impl_->Run(url, sink).err;
  if (err.ok() && digests != nullptr) *digests = sink.Digests();
  return err;
}

RangedOutcome http_wrapper::DownloadRange(const std::string& url, const std::string& path,
                                          const RangedDownload& request) {
  RangedOutcome outcome;
  if (!impl_) {
    outcome.err = Error("http client not created");
    return outcome;
  }
  Slist headers;
  if (request.from > 0) {
    const std::string range = Sprintf("Range: bytes=%d-", request.from);
    headers.reset(curl_slist_append(nullptr, range.c_str()));
    if (headers && !request.if_range.empty()) {
      const std::string if_range = "If-Range: " + request.if_range;
      if (curl_slist_append(headers.get(), if_range.c_str()) == nullptr) headers.reset();
    }
    if (!headers) {
      outcome.err = Error("http client: out of memory for the request headers");
      return outcome;
    }
  }
  RangedSink sink(path, request, outcome);
  outcome.err = impl_->Run(url, sink, headers.get()).err;
  return outcome;
}

Result<http_wrapper> NewHttpClient(const HttpProxy& proxy, const HttpLimits& limits) {
  EnsureCurlInitialised();
  auto impl = std::make_unique<http_wrapper::Impl>();
  impl->limits = limits;
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return {http_wrapper(), Error("http client: curl_easy_init failed")};
  if (proxy.enabled) {
    impl->mode = ProxyMode::kDirect;
    const std::string proxy_url = Sprintf("%s://%s", proxy.scheme, proxy.address);
    UrlHandle parsed(curl_url());
    const CURLUcode code = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, proxy_url.c_str(),
                                                 CURLU_NON_SUPPORT_SCHEME)
                                  : CURLUE_OUT_OF_MEMORY;
    if (code != CURLUE_OK) {
      Log().Error(curl_url_strerror(code));
    } else {
      impl->mode = ProxyMode::kFixed;
      impl->proxy_url = proxy_url;
    }
    if (!proxy.user.empty() && !proxy.password.empty()) {
      const std::string header =
          "Proxy-Authorization: Basic " + Base64(Sprintf("%s:%s", proxy.user, proxy.password));
      impl->connect_headers.reset(curl_slist_append(nullptr, header.c_str()));
      if (!impl->connect_headers) return {http_wrapper(), Error("http client: out of memory")};
      impl->proxy_user = proxy.user;
      impl->proxy_password = proxy.password;
    }
  }
  if (!limits.tls.ca_file.empty()) {
    if (Error err = CheckCaFile(limits.tls.ca_file); !err.ok()) return {http_wrapper(), err};
    impl->ca_file = limits.tls.ca_file;
  }
  return {http_wrapper(std::move(impl)), Error()};
}

}  // namespace lxu
