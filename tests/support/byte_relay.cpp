/*
 * Forwards bytes both ways between a client and a new upstream connection, adding each chunk to
 * that direction's total. The server member calls Relay with a client descriptor and a stop flag,
 * and the atomic totals run on across connections until Reset.
 */
#include "support/byte_relay.h"

#include <cstring>
#include <tuple>

#include "support/test_socket.h"

namespace lxu::testing {

ByteRelay::ByteRelay(int upstream_port)
    : upstream_port_(upstream_port),
      server_([this](int fd, const std::atomic<bool>& stopping) { Relay(fd, stopping); }) {}

void ByteRelay::Relay(int client, const std::atomic<bool>& stopping) {
  const int upstream = OpenTcpSocket();
  if (upstream < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(upstream_port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket(upstream);
    return;
  }
  // Either side closing ends the relay; whatever it sent before is passed on first.
  char buffer[16384];
  bool open = true;
  while (open && !stopping) {
    // An idle or forwarded direction sets this back to true; an error or end of stream breaks out
    // with it false.
    open = false;
    for (const auto& [from, to, counter] :
         {std::tuple{client, upstream, &sent_}, std::tuple{upstream, client, &received_}}) {
      const int ready = PollReadable(from, 5);
      if (ready < 0) {
        open = false;
        break;
      }
      if (ready == 0) {
        open = true;
        continue;
      }
      const long n = ReceiveSome(from, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
        break;
      }
      *counter += n;
      // Counted before it is sent, so a peer holding these bytes finds them in the total.
      SendAll(to, std::string_view(buffer, static_cast<std::size_t>(n)));
      open = true;
    }
  }
  CloseSocket(upstream);
}

}  // namespace lxu::testing
