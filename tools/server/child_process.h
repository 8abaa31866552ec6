// A program started by a test (nginx, lxu-server) that is always stopped and reaped: the owner
// ends it with SIGTERM, then SIGKILL if it lingers, on every way out of the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lxu::server::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `argv`; standard input reads /dev/null. With `capture_stdout`
  // the child's standard output is a pipe that ReadLine() reads; its standard error, and its
  // standard output otherwise, go to `log_path` (or /dev/null when empty). The child's
  // environment is this process's, with the variables of `environment` set to their values.
  static Result<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, const std::string& log_path, bool capture_stdout,
      const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of the captured standard output without its newline; nullopt at the end of the
  // output or when no whole line came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The exit status once the child has ended (-1 when killed by a signal), nullopt while it runs.
  std::optional<int> ExitStatus();
  // Sends `signal` and waits up to `timeout` for the end, then kills it. Returns the exit status
  // as ExitStatus() does (-1 for a signal). Idempotent.
  int Stop(int signal, std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  pid_t pid_;
  int stdout_fd_;
  std::string pending_;
  std::optional<int> status_;
};

// Starts a server program as ChildProcess::Start does (standard output not captured) and waits, at
// most `wait`, until 127.0.0.1:`port` accepts connections. Fails, the child stopped, when it ends
// first or the wait runs out.
Result<std::unique_ptr<ChildProcess>> StartListening(const std::vector<std::string>& argv,
                                                     const std::string& log_path, int port,
                                                     std::chrono::milliseconds wait);

// A port on 127.0.0.1 that was free a moment ago (another process may still take it).
Result<int> FreeLoopbackPort();

// True once a TCP connection to 127.0.0.1:port succeeds.
bool AcceptsConnections(int port);

}  // namespace lxu::server::testing
