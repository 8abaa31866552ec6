// The socket transports of the reference host: JSON over TCP on the loopback addresses, or over a
// Unix-domain socket. One asio thread accepts and moves bytes; every request's callbacks run on a
// worker thread of their own so that a host that asks its user does not hold up KeepAlive.
#include <array>
#include <asio.hpp>
#include <atomic>
#include <exception>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "host_internal.h"
#include "request_framing.h"

// After asio, which brings in the system's socket headers (Winsock's on Windows).
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace lxu::host {
namespace {

using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Endpoint = Protocol::endpoint;
using Acceptor = asio::basic_socket_acceptor<Protocol>;

unsigned short PortOf(const Endpoint& endpoint) {
  const auto* address = reinterpret_cast<const sockaddr*>(endpoint.data());
  if (address->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

#ifdef _WIN32
// Paths are UTF-8 texts; std::filesystem would read a narrow one in the ANSI code page.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
#endif

// What is at a Unix socket's path. A socket file there is left by a host that ended without
// cleaning up; on Windows such a file is a reparse point of its own kind.
enum class PathKind { kNothing, kSocket, kOther };

PathKind KindOf(const std::string& path) {
#ifdef _WIN32
  WIN32_FIND_DATAW data;
  const HANDLE found = FindFirstFileW(PathOf(path).c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return PathKind::kNothing;
  FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                 data.dwReserved0 == IO_REPARSE_TAG_AF_UNIX
             ? PathKind::kSocket
             : PathKind::kOther;
#else
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(status)) return PathKind::kNothing;
  return std::filesystem::is_socket(status) ? PathKind::kSocket : PathKind::kOther;
#endif
}

void RemoveFile(const std::string& path) {
#ifdef _WIN32
  // Deletes the socket's reparse point itself, which std::filesystem may fail to examine.
  DeleteFileW(PathOf(path).c_str());
#else
  std::error_code ec;
  std::filesystem::remove(path, ec);
#endif
}

// Close-on-exec (not inherited, on Windows) from the start: a host starts LxUpdater, and a
// listening socket inherited by it would keep the host's address answering connections after the
// host has gone, so the keep-alive would never fail.
asio::error_code OpenUninherited(Acceptor& acceptor, const Protocol& protocol) {
  asio::error_code ec;
#ifdef _WIN32
  SOCKET s = ::WSASocketW(protocol.family(), SOCK_STREAM, protocol.protocol(), nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Windows 7 before its first service pack does not know the flag.
    s = ::WSASocketW(protocol.family(), SOCK_STREAM, protocol.protocol(), nullptr, 0,
                     WSA_FLAG_OVERLAPPED);
  }
  if (s == INVALID_SOCKET) return asio::error_code(::WSAGetLastError(), asio::system_category());
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  acceptor.assign(protocol, s, ec);
  if (ec) ::closesocket(s);
#else
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return asio::error_code(errno, asio::system_category());
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#endif
  return ec;
}

// The same for an accepted connection: nor may a started LxUpdater hold one open.
void DoNotInherit(Socket& socket) {
#ifdef _WIN32
  const SOCKET handle = socket.native_handle();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

// The listening port is ours alone. On POSIX the address may be reused at once after a restart
// (connections of the last run linger in TIME_WAIT); Windows does not hold those against a new
// listener, and there the same option would let another program take the port from us.
asio::error_code ClaimPort(Acceptor& acceptor) {
  asio::error_code ec;
#ifdef _WIN32
  // Best effort: a system without the option still refuses a second plain listener.
  asio::error_code ignored;
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                      ignored);
#else
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  return ec;
}

class SocketHostServer final : public HostServer {
 public:
  explicit SocketHostServer(HostCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~SocketHostServer() override { Stop(); }

  Error ListenTcp(const std::string& contract);
  Error ListenUnix(const std::string& path);
  void Run();

  std::string contract() const override { return contract_; }
  void Stop() override;

 private:
  class Session;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Result<std::unique_ptr<Acceptor>> Listen(const Endpoint& endpoint, bool tcp, bool v6,
                                           const std::string& socket_path);
  void Accept(Acceptor& acceptor);
  // On the asio thread: answers the session's request on a worker thread.
  void Dispatch(std::shared_ptr<Session> session, std::string request);

  HostCallbacks callbacks_;
  std::string contract_;
  std::string socket_path_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::set<std::shared_ptr<Session>> sessions_;  // asio thread only
  std::thread io_thread_;
  std::mutex mu_;  // guards workers_ and stopped_
  std::list<Worker> workers_;
  bool stopped_ = false;
};

// One connection: read until the request object is complete, answer, close.
class SocketHostServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SocketHostServer& server, Socket socket) : server_(server), socket_(std::move(socket)) {}

  void Read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                      const asio::error_code& ec, std::size_t n) {
      if (ec) return self->Close();
      switch (self->framer_.Feed(std::string_view(self->chunk_.data(), n))) {
        case JsonObjectFramer::State::kIncomplete:
          return self->Read();
        case JsonObjectFramer::State::kInvalid:
          return self->Close();
        case JsonObjectFramer::State::kComplete:
          return self->server_.Dispatch(self, self->framer_.object());
      }
    });
  }

  void Reply(std::string text) {
    reply_ = std::move(text);
    asio::async_write(
        socket_, asio::buffer(reply_),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->Close(); });
  }

  void Close() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    server_.sessions_.erase(shared_from_this());
  }

 private:
  SocketHostServer& server_;
  Socket socket_;
  std::array<char, 4096> chunk_{};
  JsonObjectFramer framer_;
  std::string reply_;
};

Result<std::unique_ptr<Acceptor>> SocketHostServer::Listen(const Endpoint& endpoint, bool tcp,
                                                           bool v6,
                                                           const std::string& socket_path) {
  auto acceptor = std::make_unique<Acceptor>(io_);
  asio::error_code ec = OpenUninherited(*acceptor, endpoint.protocol());
  if (!ec && tcp) ec = ClaimPort(*acceptor);
  if (!ec && v6) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
#ifndef _WIN32
  // Only the user who runs the host may connect; set before listening, so no one gets in earlier.
  // (On Windows the socket file takes the access list of its folder.)
  if (!ec && !socket_path.empty() && ::chmod(socket_path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    ec = asio::error_code(errno, asio::system_category());
  }
#else
  (void)socket_path;
#endif
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, Error(ec.message())};
  return {std::move(acceptor), {}};
}

Error SocketHostServer::ListenTcp(const std::string& contract) {
  const std::optional<unsigned short> port = ParsePort(contract);
  if (!port) return Errorf("contract is not a port: %s", contract);
  // A free port picked for 127.0.0.1 may be taken on ::1; then another is picked.
  for (int attempt = 0; attempt < 20; ++attempt) {
    acceptors_.clear();
    auto v4 = Listen(Endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), *port)),
                     true, false, "");
    if (!v4.ok()) return Errorf("listen tcp 127.0.0.1:%d: %v", *port, v4.err);
    const unsigned short bound = PortOf(v4.value->local_endpoint());
    acceptors_.push_back(std::move(v4.value));
    auto v6 = Listen(Endpoint(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), bound)),
                     true, true, "");
    if (v6.ok()) {
      acceptors_.push_back(std::move(v6.value));
    } else if (*port != 0 || attempt == 19) {
      // No IPv6 loopback here, or the port is the host's choice: serve on IPv4, which
      // "localhost" always gives.
    } else {
      continue;
    }
    contract_ = std::to_string(bound);
    return {};
  }
  return Error("no free port on the loopback addresses");
}

Error SocketHostServer::ListenUnix(const std::string& path) {
  switch (KindOf(path)) {
    case PathKind::kNothing:
      break;
    case PathKind::kSocket:
      RemoveFile(path);
      break;
    case PathKind::kOther:
      // Not ours.
      return Errorf("listen unix %s: exists and is not a socket", path);
  }
  Endpoint endpoint;
  try {
    endpoint = Endpoint(asio::local::stream_protocol::endpoint(path));
  } catch (const std::exception& e) {
    return Errorf("listen unix %s: %s", path, e.what());
  }
  auto acceptor = Listen(endpoint, false, false, path);
  if (!acceptor.ok()) {
    if (KindOf(path) == PathKind::kSocket) RemoveFile(path);
    return Errorf("listen unix %s: %v", path, acceptor.err);
  }
  acceptors_.push_back(std::move(acceptor.value));
  socket_path_ = path;
  contract_ = path;
  return {};
}

void SocketHostServer::Run() {
  work_.emplace(io_.get_executor());
  for (auto& acceptor : acceptors_) Accept(*acceptor);
  io_thread_ = std::thread([this] { io_.run(); });
}

void SocketHostServer::Accept(Acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](const asio::error_code& ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      DoNotInherit(socket);
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions_.insert(session);
      session->Read();
    }
    Accept(acceptor);
  });
}

void SocketHostServer::Dispatch(std::shared_ptr<Session> session, std::string request) {
  std::lock_guard lock(mu_);
  // Threads whose request is answered are joined here, so they never pile up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread(
      [this, session = std::move(session), request = std::move(request), done]() mutable {
        std::optional<std::string> reply;
        try {
          reply = AnswerSocketRequest(request, callbacks_);
        } catch (const std::exception&) {
          // A callback that throws gets the connection closed without an answer.
        }
        asio::post(io_, [session = std::move(session), reply = std::move(reply)]() mutable {
          if (reply) {
            session->Reply(std::move(*reply));
          } else {
            session->Close();
          }
        });
        done->store(true);
      });
  workers_.push_back(Worker{std::move(thread), std::move(done)});
}

void SocketHostServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (io_thread_.joinable()) {
    asio::post(io_, [this] {
      asio::error_code ignored;
      for (auto& acceptor : acceptors_) acceptor->close(ignored);
      // Closing may erase from the set, so close from a copy.
      const auto sessions = sessions_;
      for (const auto& session : sessions) session->Close();
      sessions_.clear();
    });
    work_.reset();
    io_thread_.join();
  }
  // Workers are started on the asio thread only, so the list is final now.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
  acceptors_.clear();
  if (!socket_path_.empty() && KindOf(socket_path_) == PathKind::kSocket) RemoveFile(socket_path_);
}

}  // namespace

Result<std::unique_ptr<HostServer>> StartSocketHost(const HostConfig& config,
                                                    HostCallbacks callbacks) {
  auto server = std::make_unique<SocketHostServer>(std::move(callbacks));
  try {
    Error err = config.transport == Transport::kUnix ? server->ListenUnix(config.contract)
                                                     : server->ListenTcp(config.contract);
    if (!err.ok()) return {nullptr, std::move(err)};
    server->Run();
  } catch (const std::exception& e) {
    return {nullptr, Errorf("start host: %s", e.what())};
  }
  return {std::move(server), {}};
}

}  // namespace lxu::host
