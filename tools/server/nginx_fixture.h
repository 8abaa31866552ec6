// A real nginx for tests, run with the sample configuration of tools/nginx on a free loopback port
// and serving a published folder, in a prefix folder of its own (pid, logs, temporary files) that
// is removed when the fixture ends. Tests use it to check that a static host serves what
// lxu-publish wrote, and to let the updater fetch an update from it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/child_process.h"

namespace lxu::server::testing {

// The sample configuration with @LXU_PORT@ and @LXU_ROOT@ replaced; a "user root;" line first when
// running as root, so that workers can read a private temporary folder.
Result<std::string> RenderNginxConfig(const std::string& template_path, int port,
                                      const std::string& root);

class NginxServer {
 public:
  // Starts nginx serving `root` (an existing folder; files may be added later) and waits, at most
  // `wait`, until it accepts connections. The error carries nginx's error log.
  static Result<std::unique_ptr<NginxServer>> Start(
      const std::string& root, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Stops nginx (SIGTERM, then SIGKILL after a bounded wait) and removes the prefix folder.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>": the base URL to publish with.
  std::string base_url() const;
  const std::string& prefix() const { return prefix_; }
  // Stops nginx gracefully (SIGQUIT: the worker ends what it serves) and waits for its end, at most
  // `wait`, then kills it. nginx logs a request after its answer has left, so access.log holds
  // every answered request, absences included, only once this has returned. True when nginx ended
  // by itself with status 0. The prefix folder stays until the fixture ends.
  bool Stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  NginxServer() = default;
  std::string prefix_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Where the sample configuration and nginx are; set by the build.
std::string NginxTemplatePath();
std::string NginxProgram();

}  // namespace lxu::server::testing
