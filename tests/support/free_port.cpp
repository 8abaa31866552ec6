/*
 * Binds a loopback socket, reads its port number and closes it before returning.
 */
#include "support/free_port.h"

#include "support/test_socket.h"

namespace lxu::testing {

std::string FreePort() {
  const int fd = OpenTcpSocket();
  BindLoopback(fd);
  const int port = LocalPort(fd);
  CloseSocket(fd);
  return std::to_string(port);
}

}  // namespace lxu::testing
