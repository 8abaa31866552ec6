// The few BSD-socket calls the tests' loopback servers make, the same on POSIX and Winsock: the
// tests keep `int` descriptors (Winsock's socket handles fit in 32 bits).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string_view>

namespace lxu::testing {

#ifdef _WIN32
inline constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection
#else
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// A TCP socket (close-on-exec where the system has it); -1 on failure. Starts Winsock once.
int OpenTcpSocket();
void CloseSocket(int fd);
// Waits up to `timeout_ms` for `fd` to become readable: >0 readable, 0 timed out, <0 error.
int PollReadable(int fd, int timeout_ms);
// Accepts one connection (close-on-exec where the system has it); -1 on failure.
int AcceptConnection(int listen_fd);
// One send of what it can; the count or -1.
long SendSome(int fd, std::string_view data, int flags = kNoSignal);
// One receive; the count, 0 at the peer's close, -1 on error.
long ReceiveSome(int fd, char* buffer, std::size_t size);
// Binds to 127.0.0.1:`port` (0: any free port); false on failure.
bool BindLoopback(int fd, int port = 0);
// The local port of a bound socket, or 0.
int LocalPort(int fd);

}  // namespace lxu::testing
