/*
 * Makes, connects and binds Unix-domain stream sockets behind int descriptors. The system's own
 * handle type, error call and start-up are hidden in the unnamed namespace, and both the probe and
 * the real open go through OpenNative(), so the probe tests what a test will later use.
 */
#include "support/unix_socket.h"

#ifdef _WIN32
#include <winsock2.h>
// afunix.h needs Winsock's types first.
#include <afunix.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>

namespace lxu::testing {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kInvalid = INVALID_SOCKET;
int LastError() { return WSAGetLastError(); }
#else
using Native = int;
constexpr Native kInvalid = -1;
int LastError() { return errno; }
#endif

Native OpenNative() {
#ifdef _WIN32
  // Runs at the first call only; its outcome, failure included, is kept for the rest of the
  // process.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kInvalid;
  const SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
#else
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// False when the path does not fit.
bool AddressOf(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero: with Linux's 108-byte sun_path, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string UnixSocketsMissing() {
  const Native s = OpenNative();
  if (s == kInvalid) {
    return "this system makes no Unix-domain sockets (socket(AF_UNIX) failed with error " +
           std::to_string(LastError()) + ")";
  }
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
  return "";
}

int OpenUnixSocket() {
  const Native s = OpenNative();
  // Winsock's socket handles fit in 32 bits.
  return s == kInvalid ? -1 : static_cast<int>(s);
}

bool ConnectUnix(int fd, const std::string& path) {
  sockaddr_un address;
  // A path that does not fit stops here, before the system call, so a shortened address is never
  // used.
  return AddressOf(path, address) &&
         ::connect(static_cast<Native>(fd), reinterpret_cast<sockaddr*>(&address),
                   sizeof address) == 0;
}

bool BindUnix(int fd, const std::string& path) {
  sockaddr_un address;
  return AddressOf(path, address) &&
         ::bind(static_cast<Native>(fd), reinterpret_cast<sockaddr*>(&address), sizeof address) ==
             0;
}

}  // namespace lxu::testing
