// A loopback TCP relay in front of a server that counts the bytes crossing it each way: what a
// client's requests cost on the wire, heads included, measured from outside the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/raw_server.h"

namespace lxu::testing {

class ByteRelay {
 public:
  // Relays every connection to 127.0.0.1:`upstream_port`. Throws when it cannot listen.
  explicit ByteRelay(int upstream_port);

  // "http://127.0.0.1:<relay port>" + path.
  std::string Url(std::string_view path = "") const { return server_.Url(path); }
  // Bytes relayed so far from clients to the server, and back. Bytes of a connection are counted
  // as they pass, so a test waits for the exchange it measures to end before reading them.
  std::int64_t sent() const { return sent_.load(); }
  std::int64_t received() const { return received_.load(); }
  void Reset() {
    sent_ = 0;
    received_ = 0;
  }

 private:
  void Relay(int client, const std::atomic<bool>& stopping);

  int upstream_port_;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> received_{0};
  // Last: its threads use the members above until it is destroyed.
  RawServer server_;
};

}  // namespace lxu::testing
