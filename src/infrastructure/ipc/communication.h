// The contract with the host: six operations that every transport implements, and NewClient, which
// picks the transport from the settings. A client serves exactly one operation and is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "model/host_messages.h"

namespace lxu {

class Communication {
 public:
  virtual ~Communication() = default;

  // Offers `version` for installation now. On any failure: Skip with the error.
  virtual Result<UpdateOption> CanUpdateNotify(bool force, const std::string& version) = 0;
  // Tells the host a replacement run has ended; failures are logged by the transport.
  virtual void CompletedNotify() = 0;
  // The installed version; empty on failure.
  virtual Result<std::string> GetVersion() = 0;
  // No error means the host answered.
  virtual Error KeepAlive() = 0;
  // One file begins or ends; failures are logged by the transport.
  virtual void ProgressNotify(const ProgressRequest& request) = 0;
  // App-store mode: tells the host `version` exists. On any failure: Skip with the error.
  virtual Result<UpdateOption> StoreUpdateNotify(bool force, const std::string& version) = 0;
};

// Where the host listens, as the settings give it.
struct IpcEndpoint {
  std::intptr_t protocol = 0;  // 0 TCP on localhost, 1 Unix-domain socket, 2 gRPC
  std::string contract;        // port (0, 2) or socket path (1)
};

// Builds a client for the endpoint; nothing is connected yet. Protocols other than 0, 1 and 2:
// no client and the error "IPC protocol is not supported".
Result<std::unique_ptr<Communication>> NewClient(const IpcEndpoint& endpoint);

}  // namespace lxu
