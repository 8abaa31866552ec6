// For tests: a real server program (nginx, Squid, tinyproxy) run in the foreground on a loopback
// port with a configuration and folders of the test's own, waited for by probing the port until a
// deadline, and stopped (SIGTERM, then killed after a bounded wait) when the owner ends. One
// thread uses it at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace lxu::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, as a number.
int FreeLoopbackPort();

// True once a TCP connection to 127.0.0.1:`port` is accepted.
bool AcceptsConnections(int port);

class LoopbackDaemon {
 public:
  // Starts `program` with `args` (standard streams to the null device: the programs write their
  // own logs) and waits up to `wait` for `port` to accept connections. Null when it did not start,
  // ended early or never listened; `error` then says which.
  static std::unique_ptr<LoopbackDaemon> Start(const std::string& program,
                                               const std::vector<std::string>& args, int port,
                                               std::chrono::milliseconds wait, std::string& error);
  ~LoopbackDaemon();
  LoopbackDaemon(const LoopbackDaemon&) = delete;
  LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Running() { return child_->Running(); }

 private:
  LoopbackDaemon(std::unique_ptr<ChildProcess> child, int port)
      : child_(std::move(child)), port_(port) {}
  std::unique_ptr<ChildProcess> child_;
  int port_;
};

}  // namespace lxu::testing
