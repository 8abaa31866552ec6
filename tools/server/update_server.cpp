#include "server/update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/sprintf.h"
#include "publish/release_layout.h"
#include "server/query_signature.h"
#include "server/served_file.h"

namespace lxu::server {
namespace {

// Body bytes that file responses of the current request have sent; the library writes a response
// and then calls the access log on the same thread.
thread_local std::uint64_t file_bytes_sent = 0;
// The client of the connection the current thread serves: the library fills a request's address
// only once its head has been read, and the access log names the client of a cut-off head too.
thread_local const std::string* connection_client = nullptr;

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Streams `size` bytes of `file` as the body, in pieces (packages can be large), counting them in
// file_bytes_sent. The library sends the bytes as they are, never encoding them again.
void StreamFile(httplib::Response& res, const std::shared_ptr<ReadOnlyFile>& file, size_t size,
                const std::string& type) {
  res.set_content_provider(size, type, [file](size_t offset, size_t length,
                                              httplib::DataSink& sink) {
    std::vector<char> buffer(std::min<size_t>(length, 256 * 1024));
    const ssize_t n =
        ::pread(file->fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n <= 0) return false;
    if (!sink.write(buffer.data(), static_cast<size_t>(n))) return false;
    file_bytes_sent += static_cast<std::uint64_t>(n);
    return true;
  });
}

std::string ContentType(const std::string& path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".zip")) return "application/zip";
  return "application/octet-stream";
}

// The request target as the client sent it, without the query.
std::string_view RawPath(const httplib::Request& req) {
  std::string_view target = req.target;
  return target.substr(0, target.find('?'));
}

// The library slices the body by the raw Range header without checking it against the length, so
// the handler decides: it leaves the library exactly one range that fits the file, or none.
httplib::Ranges& RangesOf(const httplib::Request& req) {
  // The request object belongs to the library's connection loop and is not const itself.
  return const_cast<httplib::Request&>(req).ranges;
}

// Narrows the request's ranges to what a file of `size` bytes can give: one range, clamped to the
// end. False when that single range cannot be satisfied (the response is then 416).
bool FitRanges(const httplib::Request& req, std::uint64_t size) {
  httplib::Ranges& ranges = RangesOf(req);
  if (ranges.size() != 1) {
    // Several ranges: the whole file is an allowed answer and every client can use it.
    ranges.clear();
    return true;
  }
  const auto [first, last] = ranges.front();
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (first < 0) {  // the last `last` bytes
    if (last <= 0 || size == 0) return false;
    const auto suffix = static_cast<std::uint64_t>(last);
    start = suffix >= size ? 0 : size - suffix;
    end = size - 1;
  } else {
    if (static_cast<std::uint64_t>(first) >= size) return false;
    if (last >= 0 && last < first) {
      ranges.clear();  // not a valid range: ignored
      return true;
    }
    start = static_cast<std::uint64_t>(first);
    end = last < 0 || static_cast<std::uint64_t>(last) >= size ? size - 1
                                                               : static_cast<std::uint64_t>(last);
  }
  ranges = {{static_cast<ssize_t>(start), static_cast<ssize_t>(end)}};
  return true;
}

// A strong entity tag from the file's size and modification time: a file rewritten in place gets
// another one.
std::string EntityTag(const struct stat& info) {
  return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec),
                 static_cast<std::int64_t>(info.st_mtim.tv_nsec));
}

// An HTTP date (RFC 9110 IMF-fixdate) of `seconds` since 1970.
std::string HttpDate(time_t seconds) {
  struct tm utc {};
  if (::gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

void ServeFile(const std::string& root, const httplib::Request& req, httplib::Response& res) {
  auto resolved = ResolveServedFile(root, req.path);
  if (!resolved.ok()) {
    RangesOf(req).clear();
    res.status = resolved.err.IsNotFound() ? 404 : 403;
    return;
  }
  auto file = std::make_shared<ReadOnlyFile>(resolved.value);
  struct stat info {};
  if (file->fd() < 0 || ::fstat(file->fd(), &info) != 0) {
    RangesOf(req).clear();
    res.status = 404;
    return;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Validators, so that a client continuing a cut download learns when the file changed under it.
  const std::string etag = EntityTag(info);
  const std::string last_modified = HttpDate(info.st_mtim.tv_sec);
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", last_modified);
  if (req.has_header("If-Range")) {
    // Another version than the client's: the whole file, not a piece of it.
    const std::string condition = req.get_header_value("If-Range");
    if (condition != etag && condition != last_modified) RangesOf(req).clear();
  }
  if (!FitRanges(req, size)) {
    RangesOf(req).clear();
    res.status = 416;
    res.set_header("Content-Range", Sprintf("bytes */%d", size));
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  StreamFile(res, file, static_cast<size_t>(size), ContentType(resolved.value));
}

// What the query is answered with: the newest manifest, or its detached signature.
enum class QueryAnswer { kManifest = 0, kSignature = 1 };

// The precompressed copies lxu-publish writes beside a manifest, most compact first.
constexpr std::pair<const char*, const char*> kPrecompressed[] = {{"zstd", ".zst"},
                                                                  {"gzip", ".gz"}};

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The content codings an Accept-Encoding header accepts (q above zero), lowercased; "*" stands
// for every coding.
std::vector<std::string> AcceptedCodings(std::string_view header) {
  std::vector<std::string> codings;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semicolon = entry.find(';');
    const std::string name = Lowered(TrimmedSpaces(entry.substr(0, semicolon)));
    bool refused = false;
    if (semicolon != std::string_view::npos) {
      std::string parameter = Lowered(TrimmedSpaces(entry.substr(semicolon + 1)));
      std::erase(parameter, ' ');
      // "q=0", "q=0.0", "q=0.000": not acceptable.
      refused = parameter.starts_with("q=0") &&
                parameter.find_first_not_of("0.", 2) == std::string::npos;
    }
    if (!name.empty() && !refused) codings.push_back(name);
  }
  if (std::find(codings.begin(), codings.end(), "*") != codings.end()) {
    for (const auto& [name, suffix] : kPrecompressed) codings.emplace_back(name);
  }
  return codings;
}

bool ModifiedBefore(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec < b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// An HTTP date's seconds since 1970; nullopt when it is not an IMF-fixdate.
std::optional<time_t> ParseHttpDate(const std::string& text) {
  struct tm utc {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&utc);
}

// The client's copy is current: If-None-Match names the entity tag (weakly compared, as that
// header is), or, without If-None-Match, If-Modified-Since is not before the modification.
bool NotModified(const httplib::Request& req, const std::string& etag, time_t modified) {
  if (req.has_header("If-None-Match")) {
    const std::string header = req.get_header_value("If-None-Match");
    std::string_view tags = header;
    const std::string_view opaque = std::string_view(etag);
    while (!tags.empty()) {
      const size_t comma = tags.find(',');
      std::string_view tag = TrimmedSpaces(tags.substr(0, comma));
      tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
      if (tag == "*") return true;
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == opaque) return true;
    }
    return false;
  }
  if (!req.has_header("If-Modified-Since")) return false;
  const std::optional<time_t> since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
  return since && modified <= *since;
}

void AnswerQuery(const ServerConfig& config, QueryAnswer answer, const httplib::Request& req,
                 httplib::Response& res) {
  // The manifest is always sent whole.
  RangesOf(req).clear();
  const std::string_view target = req.target;
  const size_t question = target.find('?');
  const auto parameters = ParseQuery(
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  if (!SignatureMatches(parameters, config.sign_key)) {
    res.status = 403;
    res.set_content("bad signature\n", "text/plain");
    return;
  }
  if (!TimestampWithinWindow(parameters, std::chrono::system_clock::now(),
                             config.timestamp_window)) {
    res.status = 403;
    res.set_content("bad timestamp\n", "text/plain");
    return;
  }
  const auto app_name = parameters.find("appName");
  const std::string product = app_name == parameters.end() ? std::string() : app_name->second;
  if (!publish::IsSafeProductName(product)) {
    res.status = 404;
    res.set_content("unknown product\n", "text/plain");
    return;
  }
  auto newest = publish::NewestVersion(config.root, product);
  if (!newest.ok()) {
    res.status = newest.err.IsNotFound() ? 404 : 500;
    res.set_content(newest.err.IsNotFound() ? "unknown product\n" : "cannot list releases\n",
                    "text/plain");
    return;
  }
  const std::string manifest_path = publish::ManifestPath(config.root, product, newest.value);
  const bool signature = answer == QueryAnswer::kSignature;
  const std::string path = signature ? publish::SignaturePath(manifest_path) : manifest_path;
  std::error_code ec;
  if (signature && !std::filesystem::exists(path, ec)) {
    // An unsigned release.
    res.status = 404;
    res.set_content("no signature\n", "text/plain");
    return;
  }
  // The precompressed copy the client accepts, when there is one as new as the file (a copy older
  // than the file it compresses is left over from before an edit); otherwise the file itself.
  const std::vector<std::string> accepted = AcceptedCodings(req.get_header_value("Accept-Encoding"));
  std::string served = path;
  std::string coding;
  struct stat info {};
  const bool plain_found = ::stat(path.c_str(), &info) == 0;
  for (const auto& [name, suffix] : kPrecompressed) {
    struct stat companion {};
    if (!plain_found || std::find(accepted.begin(), accepted.end(), name) == accepted.end() ||
        ::stat((path + suffix).c_str(), &companion) != 0 || !S_ISREG(companion.st_mode) ||
        ModifiedBefore(companion, info)) {
      continue;
    }
    served = path + suffix;
    coding = name;
    break;
  }
  auto file = std::make_shared<ReadOnlyFile>(served);
  if (file->fd() < 0 || ::fstat(file->fd(), &info) != 0) {
    res.status = 500;
    res.set_content(signature ? "cannot read the signature\n" : "cannot read the manifest\n",
                    "text/plain");
    return;
  }
  // Each representation has validators of its own, so a cache or an updater that stored one can
  // ask whether it changed and get a 304 of a few hundred bytes instead of the manifest.
  const std::string etag = EntityTag(info);
  const std::string last_modified = HttpDate(info.st_mtim.tv_sec);
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", last_modified);
  res.set_header("Vary", "Accept-Encoding");
  res.set_header("Cache-Control", "no-cache");
  if (NotModified(req, etag, info.st_mtim.tv_sec)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  if (!coding.empty()) res.set_header("Content-Encoding", coding);
  const auto size = static_cast<size_t>(info.st_size);
  // Streamed, as packages are: the library then sends the bytes as they are, never encoding them
  // again on its own.
  StreamFile(res, file, size, "application/json");
}

using Clock = std::chrono::steady_clock;

// What one request may bring, head and any body together: only GET and HEAD are answered, and
// their heads are small. Bounds the memory a client can make a worker hold.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// Waits until `fd` is ready for `events` (or has an error the next call reports); false when
// `deadline` passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, events, 0};
    const int n = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One end of a connection: the address as the access log shows it, and what the cap of
// connections per client counts by.
struct Endpoint {
  std::string ip;
  int port = 0;
  std::string client_key;
};

Endpoint EndpointOf(int fd, bool peer) {
  Endpoint end;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return end;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(raw, length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    end.ip = host.data();
    end.port = std::atoi(service.data());
  }
  end.client_key = end.ip;
  if (address.ss_family == AF_INET6) {
    // One IPv6 client commonly has a whole /64 network to take addresses from.
    sockaddr_in6 v6_address{};
    std::memcpy(&v6_address, &address, sizeof v6_address);
    in6_addr v6 = v6_address.sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memset(v6.s6_addr + 8, 0, 8);
      std::array<char, INET6_ADDRSTRLEN> network{};
      if (::inet_ntop(AF_INET6, &v6, network.data(), network.size()) != nullptr) {
        end.client_key = std::string(network.data()) + "/64";
      }
    }
  }
  return end;
}

// The library's view of one connection, with a deadline for all the reads of a request and a
// bound on their bytes (the library's own stream only bounds each read). Reads and writes never
// block past their time limits.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::duration read_timeout, Clock::duration write_timeout)
      : fd_(fd),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        remote_(EndpointOf(fd, true)),
        local_(EndpointOf(fd, false)) {}

  const Endpoint& remote() const { return remote_; }

  // Waits up to `wait` for the next request to begin; false when none does (or the connection
  // ends, which the next read then reports).
  bool WaitForRequest(Clock::duration wait) const {
    return start_ < end_ || WaitFor(fd_, POLLIN, Clock::now() + wait);
  }
  // Starts a request: all its reads must be done by `deadline`.
  void BeginRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    request_bytes_ = 0;
  }

  bool is_readable() const override {
    return start_ < end_ || WaitFor(fd_, POLLIN, ReadDeadline());
  }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, Clock::now() + write_timeout_); }
  ssize_t read(char* ptr, size_t size) override {
    while (start_ == end_) {
      if (request_bytes_ >= kMaxRequestBytes || !WaitFor(fd_, POLLIN, ReadDeadline())) return -1;
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
      start_ = 0;
      end_ = static_cast<size_t>(n);
      request_bytes_ += end_;
    }
    const size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_.ip;
    port = remote_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_.ip;
    port = local_.port;
  }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point ReadDeadline() const {
    return std::min(deadline_, Clock::now() + read_timeout_);
  }

  int fd_;
  Clock::duration read_timeout_;
  Clock::duration write_timeout_;
  Endpoint remote_;
  Endpoint local_;
  Clock::time_point deadline_ = Clock::time_point::min();
  std::size_t request_bytes_ = 0;
  // Bytes received and not yet read; may hold the start of the next request.
  std::array<char, 4096> buffer_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

// The library's task queue with threads started as connections need them, up to a maximum, so
// that clients waiting on a slow network do not keep the others waiting for a thread.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Work(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had now: the job waits for one of those that exist.
      }
    }
    ready_.notify_one();
  }

  // Runs the jobs still queued, then joins every thread.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// The library's server with its connection handling replaced: each request's head must arrive
// within `head_timeout`, each client address has a cap of connections served at once, and
// CloseConnections ends every connection at once.
class GuardedHttpServer final : public httplib::Server {
 public:
  explicit GuardedHttpServer(const ServerConfig& config)
      : head_timeout_(config.head_timeout), max_client_connections_(config.max_client_connections) {
    const auto workers = static_cast<size_t>(std::max(config.max_workers, 1));
    new_task_queue = [workers] { return new GrowingPool(workers); };
  }

  // The library listens with a backlog of 5: a burst of connections, slow clients' among them,
  // would overflow it and leave the next client to retry its connection a second later. Called
  // once bound; listening again only changes the backlog.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  // Ends the connections being served now, whatever they wait for, and refuses later ones.
  void CloseConnections() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const int fd : serving_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Closed on every way out, after its place below has been given back, so that
    // CloseConnections never reaches a descriptor number that has been reused.
    struct Socket {
      int fd;
      ~Socket() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    } socket{sock};
    DeadlineStream stream(
        sock,
        std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    const std::string& client = stream.remote().client_key;
    if (!Admit(sock, client)) {
      // Best effort: the client learns why before the connection closes.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t sent =
          ::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return false;
    }
    struct Place {
      GuardedHttpServer& server;
      int fd;
      const std::string& client;
      ~Place() { server.Release(fd, client); }
    } place{*this, sock, client};

    connection_client = &stream.remote().ip;
    struct Forget {
      ~Forget() { connection_client = nullptr; }
    } forget;
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.WaitForRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      if (Closing()) break;
      stream.BeginRequest(Clock::now() + head_timeout_);
      bool connection_closed = false;
      ok = process_request(stream, left == 1, connection_closed, nullptr);
      if (!ok || connection_closed) break;
    }
    return ok;
  }

  // Takes a place for a connection of `client`; false when it has all its places already or the
  // server is closing.
  bool Admit(int fd, const std::string& client) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    int& count = per_client_[client];
    if (count >= max_client_connections_) {
      if (count == 0) per_client_.erase(client);
      return false;
    }
    ++count;
    serving_.insert(fd);
    return true;
  }

  void Release(int fd, const std::string& client) {
    std::lock_guard lock(mutex_);
    serving_.erase(fd);
    const auto it = per_client_.find(client);
    if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
  }

  bool Closing() {
    std::lock_guard lock(mutex_);
    return closing_;
  }

  const Clock::duration head_timeout_;
  const int max_client_connections_;
  std::mutex mutex_;
  bool closing_ = false;
  std::map<std::string, int> per_client_;
  std::set<int> serving_;
};

UpdateServer::UpdateServer(ServerConfig config, AccessLog access_log)
    : config_(std::move(config)),
      access_log_(std::move(access_log)),
      http_(std::make_unique<GuardedHttpServer>(config_)) {}

UpdateServer::~UpdateServer() { Stop(); }

Error UpdateServer::Start() {
  std::error_code ec;
  if (!std::filesystem::is_directory(config_.root, ec))
    return Errorf("served folder not found: %s", config_.root);
  if (!config_.query_path.starts_with('/'))
    return Errorf("the query path must start with /: %s", config_.query_path);
  if (config_.max_client_connections < 1 || config_.max_workers < 1 ||
      config_.head_timeout <= std::chrono::milliseconds(0) ||
      config_.timestamp_window <= std::chrono::seconds(0)) {
    return Error(
        "the connection limits, the head timeout and the timestamp window must be positive");
  }

  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    file_bytes_sent = 0;
    if (req.path == config_.query_path) {
      AnswerQuery(config_, QueryAnswer::kManifest, req, res);
    } else if (req.path == config_.query_path + std::string(publish::kSignatureSuffix)) {
      AnswerQuery(config_, QueryAnswer::kSignature, req, res);
    } else {
      ServeFile(config_.root, req, res);
    }
  });
  // Address reuse for quick restarts only: a port in use by another server must make Start fail,
  // not be shared with it. No small-packet delay: the head and the body of an answer go out as
  // separate writes, which would otherwise wait for the client's delayed acknowledgement on every
  // request after the first of a kept-alive connection (accepted sockets inherit the option).
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // An updater fetches every changed file's package over one kept-alive connection, as from
  // nginx (whose limit this is); the library's own limit of 5 requests would make it reconnect
  // every fifth package.
  http_->set_keep_alive_max_count(1000);
  http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const std::uint64_t bytes = req.method == "HEAD" ? 0 : file_bytes_sent + res.body.size();
    file_bytes_sent = 0;
    if (access_log_) {
      std::lock_guard lock(access_log_mutex_);
      const std::string& client = req.remote_addr.empty() && connection_client != nullptr
                                      ? *connection_client
                                      : req.remote_addr;
      access_log_(Sprintf("%s %s %s %d %d", client, req.method, RawPath(req), res.status, bytes));
    }
  });

  if (config_.port == 0) {
    port_ = http_->bind_to_any_port(config_.host);
    if (port_ < 0) return Errorf("cannot listen on %s: no free port", config_.host);
  } else {
    if (!http_->bind_to_port(config_.host, config_.port)) {
      return Errorf("cannot listen on %s:%d", config_.host, config_.port);
    }
    port_ = config_.port;
  }
  http_->WidenBacklog();
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    loop_ended_ = true;
  });
  return {};
}

void UpdateServer::Stop() {
  if (!thread_.joinable()) return;
  // stop() only reaches a loop that has begun; the loop begins at once after Start().
  while (!http_->is_running() && !loop_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
  // Connections waiting for slow clients would otherwise hold the join for their time limits.
  http_->CloseConnections();
  thread_.join();
}

}  // namespace lxu::server
