// A loopback TCP server that hands every accepted connection to a handler of the test's, each on a
// thread of its own: for servers that misbehave on purpose (a body cut short, headers then
// silence) and for recording the exact bytes a client sends (a stand-in proxy).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lxu::testing {

class RawServer {
 public:
  // Runs with the connected socket; the socket is closed after it returns. `stopping` turns true
  // when the server is being destroyed; handlers that wait must watch it.
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // Listens on 127.0.0.1 on a free port. Throws when it cannot.
  explicit RawServer(Handler handler);
  // Stops accepting, tells the handlers to stop and joins every thread.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(std::string_view path = "/") const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Waits until the handler of every connection accepted so far has returned and its socket is
  // closed; false after `limit`. A client can have its whole answer before the handler has
  // recorded what it sent: what a handler records after its last write is complete only then.
  bool WaitUntilHandled(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handled_{0};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Reads until the end of a request head ("\r\n\r\n"), the peer closes, the deadline passes or the
// server stops; returns what was read.
std::string ReadRequestHead(int fd, const std::atomic<bool>& stopping,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Writes all of `data`, ignoring failures (the peer may have gone).
void SendAll(int fd, std::string_view data);
// Returns when the server stops or after `timeout`.
void WaitForStop(const std::atomic<bool>& stopping,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace lxu::testing
