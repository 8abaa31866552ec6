#include "support/raw_server.h"

#include <stdexcept>

#include "support/test_socket.h"
#include "support/wait_for.h"

namespace lxu::testing {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = OpenTcpSocket();
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  if (!BindLoopback(listen_fd_) || ::listen(listen_fd_, 16) != 0 ||
      (port_ = LocalPort(listen_fd_)) == 0) {
    CloseSocket(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Joined first, so that no connection is added after the swap below.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  CloseSocket(listen_fd_);
}

std::string RawServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawServer::AcceptLoop() {
  while (!stopping_) {
    if (PollReadable(listen_fd_, 20) <= 0) continue;
    const int fd = AcceptConnection(listen_fd_);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      handler_(fd, stopping_);
      CloseSocket(fd);
      ++handled_;
    });
  }
}

bool RawServer::WaitUntilHandled(std::chrono::milliseconds limit) const {
  return PollUntil([this] { return handled_.load() == accepted_.load(); }, limit);
}

std::string ReadRequestHead(int fd, const std::atomic<bool>& stopping,
                            std::chrono::milliseconds timeout) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopping && std::chrono::steady_clock::now() < deadline &&
         head.find("\r\n\r\n") == std::string::npos) {
    if (PollReadable(fd, 20) <= 0) continue;
    char buffer[4096];
    const long n = ReceiveSome(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // May be partial after a timeout, stop or disconnect, and may run past the blank line into the
  // body.
  return head;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = SendSome(fd, data);
    // A failed send drops the rest unreported.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WaitForStop(const std::atomic<bool>& stopping, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace lxu::testing
