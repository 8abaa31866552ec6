/*
 * Carries each host operation as one blocking gRPC call on a channel that belongs to a single
 * client. NewRpcClient sets the resolver, creates the channel and hands it to the wrapper. The
 * operations build a request and go through Call, which applies the time limit, turns the gRPC
 * status into an Error and drops stub and channel whatever the outcome. The null stub left behind
 * is what makes a second operation fail. The two update operations share UpdateCall, which passes
 * no limit.
 */
#include "infrastructure/ipc/grpc/grpc_wrapper.h"

#include <grpcpp/grpcpp.h>

#include <optional>
#include <utility>

#include "base/logger.h"
#include "base/sprintf.h"
#include "infrastructure/ipc/grpc/grpc_resolver.h"
#include "update_message.grpc.pb.h"

namespace lxu {
namespace {

using std::chrono::milliseconds;

// Spells the status code as it appears in error texts, for example "Canceled" with one l for
// CANCELLED. A number outside the list also gives "Unknown". The views point to string literals,
// so they stay valid.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// An OK status becomes the empty Error. UNAVAILABLE with the message "refused" becomes "rpc error:
// code = Unavailable desc = refused"; the tests compare the start of this text.
Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return Error(Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()),
                       status.error_message()));
}

// The host's answer as the update cycle reads it: 0 is Now, and everything else, numbers outside
// the schema's enum included, is Skip.
UpdateOption ToOption(UpdateMessageRpc::UpdateOption option) {
  return static_cast<int>(option) == 0 ? UpdateOption::Now : UpdateOption::Skip;
}

// Serves one operation: stub and channel are present from construction until the first call
// returns, and null from then on.
class grpcWrapper : public Communication {
 public:
  // The order of the members matters. Client is declared before Conn, so NewStub copies the shared
  // pointer before the move empties the parameter. With Conn declared first, the stub would be
  // built on a null channel.
  grpcWrapper(std::shared_ptr<grpc::Channel> conn, RpcTimeouts timeouts)
      : Client(UpdateMessageRpc::UpdateMessage::NewStub(conn)),
        Conn(std::move(conn)),
        timeouts_(timeouts) {}

  Result<UpdateOption> CanUpdateNotify(bool force, const std::string& version) override {
    Result<UpdateMessageRpc::UpdateReply> reply = UpdateCall(&Stub::CanUpdate, force, version);
    // The failure is returned without a log line, unlike in StoreUpdateNotify, which does both.
    if (!reply.ok()) return {UpdateOption::Skip, std::move(reply.err)};
    return {ToOption(reply.value.option()), {}};
  }

  void CompletedNotify() override {
    google::protobuf::Empty reply;
    Error err = Call(&Stub::Completed, google::protobuf::Empty(), reply, timeouts_.call);
    // The operation returns nothing, so the log is where a failure shows.
    if (!err.ok()) Log().Errorf("did not connect: %v", err);
  }

  Result<std::string> GetVersion() override {
    UpdateMessageRpc::GetVersionReply reply;
    Error err = Call(&Stub::GetVersion, google::protobuf::Empty(), reply, timeouts_.call);
    if (!err.ok()) return {{}, std::move(err)};
    return {reply.version(), {}};
  }

  Error KeepAlive() override {
    google::protobuf::Empty reply;
    return Call(&Stub::KeepAlive, google::protobuf::Empty(), reply, timeouts_.call);
  }

  void ProgressNotify(const ProgressRequest& request) override {
    UpdateMessageRpc::ProgressRequest message;
    // Any state other than End is sent as Begin, so a number outside the enum, such as 5 or -1,
    // never reaches the host.
    message.set_state(request.State == ProgressState::End ? UpdateMessageRpc::End
                                                          : UpdateMessageRpc::Begin);
    message.set_filename(request.FileName);
    message.set_total(request.Total);
    google::protobuf::Empty reply;
    Error err = Call(&Stub::Progress, message, reply, timeouts_.call);
    if (!err.ok()) Log().Errorf("did not connect: %v", err);
  }

  Result<UpdateOption> StoreUpdateNotify(bool force, const std::string& version) override {
    Result<UpdateMessageRpc::UpdateReply> reply = UpdateCall(&Stub::StoreUpdate, force, version);
    if (!reply.ok()) {
      // Logged before the error is moved into the result; after the move its text could be gone.
      Log().Errorf("did not connect: %v", reply.err);
      return {UpdateOption::Skip, std::move(reply.err)};
    }
    return {ToOption(reply.value.option()), {}};
  }

 private:
  using Stub = UpdateMessageRpc::UpdateMessage::Stub;

  // Makes the client's one call and closes the connection on every way out.
  template <class Request, class Response>
  Error Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
             const Request& request, Response& response, std::optional<milliseconds> limit) {
    // Reached on the second operation of a client. It returns before gRPC is touched, as there is
    // no stub left to call.
    if (Client == nullptr) return Error("grpc: the client connection is closing");
    // The stub holds a reference to the channel as well, so both must be released for the
    // connection to end. The destructor runs after the return value has been computed, and also if
    // an exception leaves the function.
    struct CloseConn {
      grpcWrapper* self;
      ~CloseConn() {
        self->Client.reset();
        self->Conn.reset();
      }
    } close{this};
    // Declared after the guard and so destroyed before it: the context is finished with the call
    // by the time stub and channel are released.
    grpc::ClientContext context;
    // The deadline is a point in time, so it is worked out just before the call and covers
    // connecting as well as waiting for the reply. Without one the call may wait indefinitely.
    if (limit) context.set_deadline(std::chrono::system_clock::now() + *limit);
    return StatusError(((*Client).*method)(&context, request, &response));
  }

  // CanUpdate and StoreUpdate: the host may ask its user first, so no time limit applies.
  Result<UpdateMessageRpc::UpdateReply> UpdateCall(
      grpc::Status (Stub::*method)(grpc::ClientContext*, const UpdateMessageRpc::UpdateRequest&,
                                   UpdateMessageRpc::UpdateReply*),
      bool force, const std::string& version) {
    UpdateMessageRpc::UpdateRequest request;
    request.set_force(force);
    request.set_version(version);
    Result<UpdateMessageRpc::UpdateReply> reply;
    // The reply is written straight into the result. If the call fails, value must not be used,
    // and the callers test ok() first.
    reply.err = Call(method, request, reply.value, std::nullopt);
    return reply;
  }

  // Null once the client has made its call; Call uses this as the mark of a spent client.
  std::unique_ptr<Stub> Client;
  std::shared_ptr<grpc::Channel> Conn;
  RpcTimeouts timeouts_;
};

}  // namespace

Result<std::unique_ptr<Communication>> NewRpcClient(const std::string& port, RpcTimeouts timeouts) {
  // Must stay ahead of the channel arguments and the channel, since gRPC does not look at the
  // variable again after it has started.
  UseSystemResolverForGrpc();
  const std::string target = Sprintf("localhost:%s", port);
  grpc::ChannelArguments args;
  // The connection belongs to this client alone and ends with it, instead of living on in the
  // process-wide pool of connections for the next client to the same target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> conn;
  try {
    // A failure can show up as an exception or as a null channel. Both are logged and returned
    // alike, so callers have one error path. A host that is not running is no failure here; it
    // appears with the first call.
    conn = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  } catch (const std::exception& e) {
    Error err(Sprintf("grpc: %s", e.what()));
    Log().Errorf("did not connect: %v", err);
    return {nullptr, std::move(err)};
  }
  if (conn == nullptr) {
    Error err(Sprintf("grpc: cannot create a connection to %s", target));
    Log().Errorf("did not connect: %v", err);
    return {nullptr, std::move(err)};
  }
  return {std::make_unique<grpcWrapper>(std::move(conn), timeouts), {}};
}

}  // namespace lxu
