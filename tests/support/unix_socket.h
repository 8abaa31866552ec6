// Unix-domain sockets for tests, the same calls on POSIX and on Windows 10 and later. Systems
// without them (older Windows, Wine) cannot make one at all, so tests of the Unix-domain
// transport ask UnixSocketsMissing() first and skip with its answer. The descriptors work with
// the calls of support/test_socket.h.
#pragma once

#include <string>

namespace lxu::testing {

// Why this system cannot make a Unix-domain socket, or "" when it can.
std::string UnixSocketsMissing();

// A Unix-domain stream socket that programs started later do not inherit; -1 on failure.
int OpenUnixSocket();
// Connects to, or binds to, the socket file at `path`; false on failure.
bool ConnectUnix(int fd, const std::string& path);
bool BindUnix(int fd, const std::string& path);

}  // namespace lxu::testing
