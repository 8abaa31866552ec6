// A real Varnish for tests, run with the sample configuration tools/nginx/lxu-cdn.vcl on a free
// loopback port in front of a server on another one, in a working folder of its own that is
// removed when the fixture ends: a CDN between the updater and the update server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/child_process.h"

namespace lxu::server::testing {

class VarnishServer {
 public:
  // Starts varnishd caching 127.0.0.1:`backend_port` and waits, at most `wait`, until it accepts
  // connections. The error carries varnishd's output.
  static Result<std::unique_ptr<VarnishServer>> Start(
      int backend_port, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Stops varnishd (SIGTERM, then SIGKILL after a bounded wait) and removes its folder.
  ~VarnishServer();
  VarnishServer(const VarnishServer&) = delete;
  VarnishServer& operator=(const VarnishServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

 private:
  VarnishServer() = default;
  std::string folder_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Where the sample configuration and varnishd are; set by the build. An empty program: none found.
std::string VarnishTemplatePath();
std::string VarnishProgram();

}  // namespace lxu::server::testing
