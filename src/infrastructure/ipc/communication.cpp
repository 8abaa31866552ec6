/*
 * Maps a protocol number to a transport client. The two socket protocols share NewSocket and
 * differ in network name and address form.
 */
#include "infrastructure/ipc/communication.h"

#include "base/sprintf.h"
#include "infrastructure/ipc/grpc/grpc_wrapper.h"
#include "infrastructure/ipc/socket/socket_wrapper.h"

namespace lxu {

Result<std::unique_ptr<Communication>> NewClient(const IpcEndpoint& endpoint) {
  switch (endpoint.protocol) {
    case 0:
      // Contract "5000" becomes the address "localhost:5000"; the text is not checked.
      return {NewSocket("tcp", Sprintf("%s:%s", "localhost", endpoint.contract)), {}};
    case 1:
      return {NewSocket("unix", endpoint.contract), {}};
    case 2:
      return NewRpcClient(endpoint.contract);
    default:
      return {nullptr, Error("IPC protocol is not supported")};
  }
}

}  // namespace lxu
