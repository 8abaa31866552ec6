// The reference host: serves the host channel that LxUpdater calls, on one transport, and answers
// through callbacks. A host application starts a HostServer, passes its transport and contract to
// LxUpdater (-ipc-protocol, -ipc-contract, and a non-empty -startup so that it is supervised), and
// stops the server when it exits; LxUpdater notices within about a second and ends too.
//
// The contract. LxUpdater is always the calling side and opens a new connection for every call:
//   KeepAlive    every second while LxUpdater supervises the host. No answer within 5 seconds, or
//                no server at all, ends LxUpdater.
//   GetVersion   at the start of every update cycle (every three minutes): the installed version,
//                four dot-separated numbers. An empty answer leaves LxUpdater without a version.
//   CanUpdate    a new version has been downloaded and unpacked: Now replaces the files at once,
//                Skip stores the plan for a later "-handle 1" run. No time limit: the host may ask
//                its user first. `force` is true when the update server marks the version forced.
//   StoreUpdate  app-store mode: a new version exists (nothing was downloaded). No time limit.
//   Progress     before (Begin) and after (End) each replaced file; `Total` is the number of files
//                in the run, `FileName` the destination path.
//   Completed    the replacement run has ended, also after a failure that was rolled back.
// KeepAlive, GetVersion, Progress and Completed must be answered within 5 seconds.
//
// Transports (the number is LxUpdater's -ipc-protocol):
//   0 TCP       JSON over TCP on 127.0.0.1 and ::1; the contract is the port.
//   1 Unix      JSON over a Unix-domain socket; the contract is the socket file's path.
//   2 gRPC      service UpdateMessageRpc.UpdateMessage (update_message.proto) on localhost; the
//               contract is the port.
// On the socket transports a request is one JSON object {"method":<code>,"data":"<payload JSON>"}
// with no terminator (the request ends where the object ends); the server answers one JSON object
// of at most 1024 bytes and closes the connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "model/host_messages.h"

namespace lxu::host {

// The value of each transport is LxUpdater's -ipc-protocol for it.
enum class Transport : int { kTcp = 0, kUnix = 1, kGrpc = 2 };

// The host's answers. They may be called from several threads at once (LxUpdater's keep-alive and
// its update cycle overlap), and each runs on a thread of its own, so a callback may block, for
// instance while it asks the user; the caller of that operation waits meanwhile. Empty functions
// take the defaults.
struct HostCallbacks {
  // Default: nothing; the server answers.
  std::function<void()> keep_alive{};
  // Default: "1.0.0.0".
  std::function<std::string()> get_version{};
  // Default: Now. The answer is sent as it is; LxUpdater treats every value but Skip as Now.
  std::function<UpdateOption(const UpdateRequest&)> can_update{};
  // Default: Now.
  std::function<UpdateOption(const UpdateRequest&)> store_update{};
  // Default: nothing; the server acknowledges.
  std::function<void(const ProgressRequest&)> progress{};
  // Default: nothing; the server acknowledges.
  std::function<void()> completed{};
};

struct HostConfig {
  Transport transport = Transport::kTcp;
  // TCP and gRPC: the port, "0" for any free port (see HostServer::contract()). Unix: the socket
  // file's path; a stale socket file there is replaced, any other file is an error.
  std::string contract;
};

// A running server. Not copyable; Stop() or the destructor ends it.
class HostServer {
 public:
  virtual ~HostServer() = default;

  // Listens and serves on threads of its own. Errors: a contract that is not a port, an address in
  // use, a path that cannot be bound.
  static Result<std::unique_ptr<HostServer>> Start(const HostConfig& config,
                                                   HostCallbacks callbacks);

  // What LxUpdater needs as -ipc-contract: the port actually bound, or the socket file's path.
  virtual std::string contract() const = 0;

  // Stops listening, closes open connections (their callers see the connection closed), waits
  // for callbacks in progress to return and removes the Unix socket file. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace lxu::host
