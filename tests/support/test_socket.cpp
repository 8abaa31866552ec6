/*
 * Wraps the socket calls whose names, types or flags differ between Winsock and POSIX, so that a
 * loopback server can be written once with int descriptors. A server opens a socket, binds it,
 * asks for its port, and then polls, accepts and exchanges bytes through these functions.
 */
#include "support/test_socket.h"

#include <cerrno>

namespace lxu::testing {

#ifdef _WIN32
namespace {
struct WinsockStarter {
  WinsockStarter() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
}  // namespace

int OpenTcpSocket() {
  // Winsock must be started before the first socket() call; a static local is constructed once
  // even when several threads arrive together.
  static WinsockStarter starter;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  // Not inherited by the programs the tests start.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

int AcceptConnection(int listen_fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

int PollReadable(int fd, int timeout_ms) {
  WSAPOLLFD waiting{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&waiting, 1, timeout_ms);
}

long SendSome(int fd, std::string_view data, int flags) {
  return ::send(static_cast<SOCKET>(fd), data.data(), static_cast<int>(data.size()), flags);
}

long ReceiveSome(int fd, char* buffer, std::size_t size) {
  return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), 0);
}
#else
int OpenTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void CloseSocket(int fd) { ::close(fd); }

// The new descriptor does not take close-on-exec from the listening one, and setting it within the
// call leaves no moment for another thread's fork to copy it.
int AcceptConnection(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

int PollReadable(int fd, int timeout_ms) {
  pollfd waiting{fd, POLLIN, 0};
  // A hang-up or socket error also counts as ready; the receive that follows tells it from data.
  return ::poll(&waiting, 1, timeout_ms);
}

long SendSome(int fd, std::string_view data, int flags) {
  for (;;) {
    const ssize_t n = ::send(fd, data.data(), data.size(), flags);
    // EINTR means that nothing was sent yet, so repeating the call loses and duplicates nothing.
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long ReceiveSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}
#endif

bool BindLoopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  // The port is stored in network byte order: 8080 read unswapped on a little-endian machine would
  // be 36895.
  return ntohs(address.sin_port);
}

}  // namespace lxu::testing
