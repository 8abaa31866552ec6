// The socket transport of the host channel: each operation is one JSON exchange on a connection of
// its own, over TCP to localhost or over a Unix-domain socket: connect, write the request, read one
// reply of at most 1024 bytes, close. A socket_wrapper holds only where the host listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "infrastructure/ipc/communication.h"
#include "model/host_messages.h"

namespace lxu {

// The time limits of one exchange; the host channel uses 5 seconds each, tests shorten them.
struct SocketTimeouts {
  // The connection attempt, over all addresses, for operations with time limits.
  std::chrono::milliseconds connect{5000};
  // Writing the request, for every operation.
  std::chrono::milliseconds write{5000};
  // Waiting for the reply, for operations with time limits.
  std::chrono::milliseconds read{5000};
};

// The largest reply that is read; what one read returns is the whole reply.
inline constexpr std::size_t kReplyBufferSize = 1024;

// Thread-compatible: operations keep no state, so one value may serve any number of calls, though
// every caller makes its own. Failures are logged here (the transport's lines) and returned.
class socket_wrapper : public Communication {
 public:
  // `network` is "tcp" (address "host:port"; every address the host name resolves to is tried in
  // turn) or "unix" (address is the socket file path). Nothing is opened here.
  socket_wrapper(std::string network, std::string address, SocketTimeouts timeouts = {});

  // No time limit on the reply: the host may ask its user first. Returns the host's option as it
  // came (any number); Skip with the error on failure.
  Result<UpdateOption> CanUpdateNotify(bool force, const std::string& version) override;
  void CompletedNotify() override;
  // The host's "version", possibly empty without an error.
  Result<std::string> GetVersion() override;
  Error KeepAlive() override;
  void ProgressNotify(const ProgressRequest& request) override;
  // As CanUpdateNotify, with code 5.
  Result<UpdateOption> StoreUpdateNotify(bool force, const std::string& version) override;

  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }

 private:
  std::string network_;
  std::string address_;
  SocketTimeouts timeouts_;
};

// The client that NewClient returns for IPC protocols 0 ("tcp") and 1 ("unix").
std::unique_ptr<socket_wrapper> NewSocket(std::string network, std::string address);

}  // namespace lxu
