/*
 * Picks a loopback port, starts a program on it and polls with real connections until one is
 * accepted. Start returns an owner only once that happens; on the other paths it fills the error
 * text and lets the child's destructor clean up. The destructor asks the program to end before it
 * kills it.
 */
#include "support/loopback_daemon.h"

#include <thread>

#include "support/test_socket.h"

namespace lxu::testing {

// The port is not reserved: the socket is closed before returning, so start the program on it
// soon.
int FreeLoopbackPort() {
  const int fd = OpenTcpSocket();
  BindLoopback(fd);
  const int port = LocalPort(fd);
  CloseSocket(fd);
  return port;
}

bool AcceptsConnections(int port) {
  const int fd = OpenTcpSocket();
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  CloseSocket(fd);
  return connected;
}

std::unique_ptr<LoopbackDaemon> LoopbackDaemon::Start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      int port, std::chrono::milliseconds wait,
                                                      std::string& error) {
  ChildOptions options;
  options.in = ChildStream::kNull;
  options.out = ChildStream::kNull;
  options.err = ChildStream::kNull;
  auto child = std::make_unique<ChildProcess>(program, args, options);
  if (!child->started()) {
    error = program + " did not start: " + child->start_error();
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!AcceptsConnections(port)) {
    // Checked on each round, so a program that exits on a bad configuration fails at once instead
    // of using up the wait.
    if (!child->Running()) {
      error = program + " ended before it listened on port " + std::to_string(port);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = program + " did not listen on port " + std::to_string(port) + " in time";
      return nullptr;  // the child is killed and reaped with its owner
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<LoopbackDaemon>(new LoopbackDaemon(std::move(child), port));
}

LoopbackDaemon::~LoopbackDaemon() {
  // Asked first, so that it removes what it made outside the test's folder (Squid's shared
  // memory segments, nginx's pid file).
  if (child_->Terminate() && child_->Wait(std::chrono::seconds(10)) >= 0) return;
  // Reached only when the request failed or no exit status came in time; any status, even a
  // nonzero one, counts as ended.
  child_->Kill();
  child_->Wait(std::chrono::seconds(5));
}

}  // namespace lxu::testing
