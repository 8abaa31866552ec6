// The reference update server for development and tests: answers the signed update query with the
// manifest of the newest published version of the product, and serves the published packages as
// static files with byte ranges, from a folder laid out by lxu-publish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace lxu::server {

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
};

// Receives one access-log line per request: "<client> <method> <path> <status> <bytes>", the path
// as the client sent it without the query (so neither the signature nor anything secret appears),
// bytes = body bytes sent. Called from the server's threads, one call at a time.
using AccessLog = std::function<void(std::string_view line)>;

// Answers, for GET and HEAD:
//  - at `query_path`: 403 unless the query's "sign" matches (CalcSign over every other parameter,
//    percent-decoded, with `sign_key`); then 404 for a product name that is unsafe or has no
//    published version; else 200 with the newest version's manifest.json as application/json.
//  - at `query_path` + ".sig": the same checks, then the detached signature of exactly that
//    manifest (its manifest.json.sig) as application/json; 404 when the release is unsigned.
//  - any other path: the file below `root` that it names, 200 whole or 206 for one satisfiable
//    "bytes=" range (416 for an unsatisfiable one; a request for several ranges gets the whole
//    file); 403 for a path that would lead out of `root`; 404 when there is no such file.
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
  // Stops serving; requests in progress end. Idempotent.
  void Stop();

 private:
  ServerConfig config_;
  AccessLog access_log_;
  std::mutex access_log_mutex_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  int port_ = 0;
};

}  // namespace lxu::server
