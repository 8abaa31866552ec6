// The gRPC transport of the host channel: one unary call of the service
// "UpdateMessageRpc.UpdateMessage" (update_message.proto) per operation, over a plaintext
// connection to localhost that the operation closes before it returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "infrastructure/ipc/communication.h"

namespace lxu {

// The limit on the calls that are not meant to wait for the host's user: KeepAlive, GetVersion,
// Progress and Completed. CanUpdate and StoreUpdate wait as long as the host takes.
struct RpcTimeouts {
  std::chrono::milliseconds call{5000};
};

// A client for the host's gRPC server on "localhost:<port>". Nothing is connected here: the
// connection is made by the client's one operation, which closes it again; a second operation on
// the same client fails. On a target that cannot be used: logs Error "did not connect: %v" and
// returns no client with the error.
Result<std::unique_ptr<Communication>> NewRpcClient(const std::string& port,
                                                    RpcTimeouts timeouts = {});

}  // namespace lxu
