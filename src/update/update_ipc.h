// The update engine's five calls to the host. Each makes its own client, performs one operation,
// drops the client and writes the engine's log lines around it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "infrastructure/ipc/communication.h"
#include "model/host_messages.h"

namespace lxu {

class HostCalls {
 public:
  using ClientFactory = std::function<Result<std::unique_ptr<Communication>>()>;

  // Clients come from NewClient(endpoint).
  explicit HostCalls(IpcEndpoint endpoint);
  // Clients come from `factory` (tests).
  explicit HostCalls(ClientFactory factory) : factory_(std::move(factory)) {}
  virtual ~HostCalls() = default;

  // The installed version. An empty version with no error when the host answered empty.
  virtual Result<std::string> getVersion();
  // Asks the host to install now; `force` 1 is sent as true. Failure: Skip with the error.
  virtual Result<UpdateOption> canUpdate(std::intptr_t force, const std::string& version);
  // App-store notice; as canUpdate.
  virtual Result<UpdateOption> storeUpdate(std::intptr_t force, const std::string& version);
  // Silent when no client can be made.
  virtual void progress(const ProgressRequest& request);
  virtual void completed();

 private:
  ClientFactory factory_;
};

}  // namespace lxu
