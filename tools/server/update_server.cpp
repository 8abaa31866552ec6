#include "server/update_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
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
  if (!FitRanges(req, size)) {
    RangesOf(req).clear();
    res.status = 416;
    res.set_header("Content-Range", Sprintf("bytes */%d", size));
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(static_cast<size_t>(size), ContentType(resolved.value),
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Streamed in pieces: packages can be large.
                             std::vector<char> buffer(std::min<size_t>(length, 256 * 1024));
                             const ssize_t n = ::pread(file->fd(), buffer.data(), buffer.size(),
                                                       static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             if (!sink.write(buffer.data(), static_cast<size_t>(n))) return false;
                             file_bytes_sent += static_cast<std::uint64_t>(n);
                             return true;
                           });
}

// What the query is answered with: the newest manifest, or its detached signature.
enum class QueryAnswer { kManifest = 0, kSignature = 1 };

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
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    res.status = 500;
    res.set_content(signature ? "cannot read the signature\n" : "cannot read the manifest\n",
                    "text/plain");
    return;
  }
  res.status = 200;
  res.set_content(content, "application/json");
}

}  // namespace

UpdateServer::UpdateServer(ServerConfig config, AccessLog access_log)
    : config_(std::move(config)),
      access_log_(std::move(access_log)),
      http_(std::make_unique<httplib::Server>()) {}

UpdateServer::~UpdateServer() { Stop(); }

Error UpdateServer::Start() {
  std::error_code ec;
  if (!std::filesystem::is_directory(config_.root, ec))
    return Errorf("served folder not found: %s", config_.root);
  if (!config_.query_path.starts_with('/'))
    return Errorf("the query path must start with /: %s", config_.query_path);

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
      access_log_(
          Sprintf("%s %s %s %d %d", req.remote_addr, req.method, RawPath(req), res.status, bytes));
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
  thread_.join();
}

}  // namespace lxu::server
