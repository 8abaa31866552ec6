// For tests: a host that answers one scripted way on purpose, including the wrong ways (no reply,
// closing without a reply, bytes after the reply). It records every byte each client sent until
// that client closed, so a test sees exactly what went over the wire. Unix socket or TCP on
// 127.0.0.1; one connection at a time; every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/request_framing.h"
#include "support/test_socket.h"
#include "support/unix_socket.h"

namespace lxu::testing {

class ScriptedHost {
 public:
  struct Script {
    // Written in one piece after the request; nothing means no reply at all.
    std::optional<std::string> reply{};
    // Waited before the reply.
    std::chrono::milliseconds delay{0};
    // Close as soon as the request is in, without a reply.
    bool close_without_reply = false;
  };

  // Listens on the Unix socket `path`, or on TCP 127.0.0.1 with a free port when `path` is empty.
  ScriptedHost(Script script, const std::string& path) : script_(std::move(script)) {
    if (path.empty()) {
      listen_fd_ = OpenTcpSocket();
      ok_ = BindLoopback(listen_fd_);
      address_ = "localhost:" + std::to_string(LocalPort(listen_fd_));
    } else {
      listen_fd_ = OpenUnixSocket();
      ok_ = BindUnix(listen_fd_, path);
      address_ = path;
    }
    ok_ = ok_ && ::listen(listen_fd_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedHost() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) CloseSocket(listen_fd_);
  }

  bool ok() const { return ok_; }
  // "localhost:<port>" or the socket path.
  const std::string& address() const { return address_; }

  // The bytes of the n-th connection (0-based), once its client has closed; nothing when it does
  // not within `limit`.
  std::optional<std::string> Received(size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return received_.size() > n; })) return std::nullopt;
    return received_[n];
  }

 private:
  // Waits for `fd` to become readable; false after `limit` or when the host stops.
  bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (PollReadable(fd, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (!stop_) {
      if (!WaitReadable(listen_fd_, std::chrono::milliseconds(50))) continue;
      const int fd = AcceptConnection(listen_fd_);
      if (fd < 0) continue;
      std::string bytes = Handle(fd);
      CloseSocket(fd);
      std::lock_guard lock(mu_);
      received_.push_back(std::move(bytes));
      cv_.notify_all();
    }
  }

  std::string Handle(int fd) {
    std::string bytes;
    char chunk[4096];
    host::JsonObjectFramer framer;
    auto read_some = [&](std::chrono::milliseconds limit) {
      if (!WaitReadable(fd, limit)) return false;
      const long n = ReceiveSome(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      bytes.append(chunk, static_cast<size_t>(n));
      framer.Feed(std::string_view(chunk, static_cast<size_t>(n)));
      return true;
    };
    while (framer.Feed("") == host::JsonObjectFramer::State::kIncomplete &&
           read_some(std::chrono::seconds(10))) {
    }
    if (script_.close_without_reply) return bytes;
    if (script_.reply) {
      std::this_thread::sleep_for(script_.delay);
      SendSome(fd, *script_.reply);
    }
    // Whatever else the client sends, until it closes.
    while (read_some(std::chrono::seconds(10))) {
    }
    return bytes;
  }

  Script script_;
  int listen_fd_ = -1;
  bool ok_ = false;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

}  // namespace lxu::testing
