// The reference update server for development and tests: answers the signed update query with the
// manifest of the newest published version of the product, and serves the published packages as
// static files with byte ranges, from a folder laid out by lxu-publish.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace lxu::server {

class GuardedHttpServer;

struct ServerConfig {
  // The output folder of lxu-publish; may hold several products.
  std::string root;
  std::string host = "127.0.0.1";
  // 0: any free port (see UpdateServer::port()).
  int port = 0;
  // Where the update query is answered.
  std::string query_path = "/update";
  // The key shared with the updater that signs the query. Never logged.
  std::string sign_key;
  // A query whose "timestamp" lies further than this from the server's clock, either way, is
  // refused: a recorded query stops working after a few minutes.
  std::chrono::seconds timestamp_window{300};
  // From the first byte of a request, the time the client has to send all of it; a client that
  // trickles its head is cut off then, however often it sends a byte.
  std::chrono::milliseconds head_timeout{10000};
  // Connections served at once for one client address (for IPv6, one /64 network); further ones
  // are refused with 503 at once.
  int max_client_connections = 16;
  // Connections served at once in all, one thread each; more wait until one ends.
  int max_workers = 512;
};

// Receives one access-log line per request: "<client> <method> <path> <status> <bytes>", the path
// as the client sent it without the query (so neither the signature nor anything secret appears),
// bytes = body bytes sent. Called from the server's threads, one call at a time.
using AccessLog = std::function<void(std::string_view line)>;

// Answers, for GET and HEAD:
//  - at `query_path`: 403 unless the query's "sign" matches (CalcSign over every other parameter,
//    percent-decoded, with `sign_key`) and its "timestamp" lies within `timestamp_window`; then
//    404 for a product name that is unsafe or has no published version; else 200 with the newest
//    version's manifest.json as application/json.
//  - at `query_path` + ".sig": the same checks, then the detached signature of exactly that
//    manifest (its manifest.json.sig) as application/json; 404 when the release is unsigned.
//    Both answers carry a strong ETag and Last-Modified of the representation sent, with "Vary:
//    Accept-Encoding" and "Cache-Control: no-cache"; a matching If-None-Match (or, without one,
//    an If-Modified-Since not before the file's time) gets 304 with no body. When Accept-Encoding
//    accepts zstd or gzip and lxu-publish left "<file>.zst" or "<file>.gz" beside the file (not
//    older than it), that copy is sent with Content-Encoding; otherwise the file as it is.
//  - any other path: the file below `root` that it names, 200 whole or 206 for one satisfiable
//    "bytes=" range (416 for an unsatisfiable one; a request for several ranges gets the whole
//    file); 403 for a path that would lead out of `root`; 404 when there is no such file.
// A slow client holds one worker for at most the keep-alive wait plus `head_timeout` per request,
// and reads beyond 64 KiB in one request end it, so a few clients cannot starve the rest.
class UpdateServer {
 public:
  UpdateServer(ServerConfig config, AccessLog access_log);
  // Stops serving and waits for the serving thread.
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds the address and starts serving on a thread of its own. Fails when the address cannot be
  // bound or the root is not a folder; call once.
  Error Start();
  // The bound port, valid after Start() succeeded.
  int port() const { return port_; }
  // Stops serving; requests in progress end and open connections are closed, however slow their
  // clients. Idempotent.
  void Stop();

 private:
  ServerConfig config_;
  AccessLog access_log_;
  std::mutex access_log_mutex_;
  std::unique_ptr<GuardedHttpServer> http_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  int port_ = 0;
};

}  // namespace lxu::server
