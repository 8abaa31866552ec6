// The gRPC transport of the reference host: the service UpdateMessageRpc.UpdateMessage on
// localhost, answered through the host's callbacks on gRPC's own threads.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "base/sprintf.h"
#include "host_internal.h"
#include "infrastructure/ipc/grpc/grpc_resolver.h"
#include "update_message.grpc.pb.h"

namespace lxu::host {
namespace {

// Turns the wire message into the host's own type, so the callbacks need to know nothing of
// protobuf.
UpdateRequest FromMessage(const UpdateMessageRpc::UpdateRequest& request) {
  return UpdateRequest{.Version = request.version(), .Force = request.force()};
}

// Translates each call into one host callback and its result back into a reply. gRPC may run
// several calls at once on different threads and nothing here serialises them, so the callbacks
// must do their own locking.
class Service final : public UpdateMessageRpc::UpdateMessage::Service {
 public:
  explicit Service(const HostCallbacks& callbacks) : callbacks_(callbacks) {}

  grpc::Status KeepAlive(grpc::ServerContext*, const google::protobuf::Empty*,
                         google::protobuf::Empty*) override {
    return Guard([&] { callbacks_.keep_alive(); });
  }
  grpc::Status GetVersion(grpc::ServerContext*, const google::protobuf::Empty*,
                          UpdateMessageRpc::GetVersionReply* reply) override {
    return Guard([&] { reply->set_version(callbacks_.get_version()); });
  }
  grpc::Status CanUpdate(grpc::ServerContext*, const UpdateMessageRpc::UpdateRequest* request,
                         UpdateMessageRpc::UpdateReply* reply) override {
    // The call is synchronous: it keeps its thread until the callback returns, however long the
    // host takes to decide.
    return Guard([&] { SetOption(*reply, callbacks_.can_update(FromMessage(*request))); });
  }
  grpc::Status StoreUpdate(grpc::ServerContext*, const UpdateMessageRpc::UpdateRequest* request,
                           UpdateMessageRpc::UpdateReply* reply) override {
    return Guard([&] { SetOption(*reply, callbacks_.store_update(FromMessage(*request))); });
  }
  grpc::Status Progress(grpc::ServerContext*, const UpdateMessageRpc::ProgressRequest* request,
                        google::protobuf::Empty*) override {
    // The state is converted by number, without a check, so a value unknown to the schema reaches
    // the callback unchanged.
    return Guard([&] {
      callbacks_.progress(
          ProgressRequest{.FileName = request->filename(),
                          .State = static_cast<ProgressState>(static_cast<int>(request->state())),
                          .Total = request->total()});
    });
  }
  grpc::Status Completed(grpc::ServerContext*, const google::protobuf::Empty*,
                         google::protobuf::Empty*) override {
    return Guard([&] { callbacks_.completed(); });
  }

 private:
  // The answer goes out as the host gave it, numbers outside the schema's enum included.
  static void SetOption(UpdateMessageRpc::UpdateReply& reply, UpdateOption option) {
    reply.set_option(static_cast<UpdateMessageRpc::UpdateOption>(static_cast<int>(option)));
  }

  // Runs one callback and makes the call's status from the outcome: OK when it returns, INTERNAL
  // with the exception's text when it throws, so that a failing callback fails its own call and
  // not the host.
  template <class F>
  static grpc::Status Guard(F&& answer) {
    try {
      answer();
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
  }

  // Refers to the callbacks held by GrpcHostServer, which must outlive this service.
  const HostCallbacks& callbacks_;
};

// Owns the callbacks, the service that uses them and the running server. Listen() comes first,
// since contract() is empty until it has succeeded; Stop() may be called repeatedly.
class GrpcHostServer final : public HostServer {
 public:
  explicit GrpcHostServer(HostCallbacks callbacks)
      : callbacks_(std::move(callbacks)), service_(callbacks_) {}
  // Ends the running calls while the callbacks and the service they use still exist.
  ~GrpcHostServer() override { Stop(); }

  Error Listen(unsigned short port) {
    grpc::ServerBuilder builder;
    // gRPC stores the port it really bound here, and it stays 0 when binding failed. For port 0
    // the system picks one, say 50123, and contract() then returns "50123".
    int bound = 0;
    const std::string address = Sprintf("localhost:%d", port);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
    // A second host on the same port must fail to start rather than share LxUpdater's calls.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || bound == 0) {
      server_.reset();
      return Errorf("cannot listen on %s", address);
    }
    contract_ = std::to_string(bound);
    return {};
  }

  std::string contract() const override { return contract_; }

  void Stop() override {
    // Held until the shutdown is complete, so a second caller returns only once the server is
    // gone. A callback must not call Stop(): it would wait for this lock, or for itself in Wait().
    std::lock_guard lock(mu_);
    if (server_ == nullptr) return;
    // Calls still open after a moment are cancelled; Wait() returns once their callbacks have.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    // Cancelling a call does not interrupt its callback. One that is blocked keeps Stop() here, so
    // whatever it waits for must be released first, as main() does for delayed answers.
    server_->Wait();
    server_.reset();
  }

 private:
  // The order of these members matters: service_ is built with a reference to callbacks_, so
  // callbacks_ must come before it and be destroyed after it.
  HostCallbacks callbacks_;
  Service service_;
  std::string contract_;
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace

Result<std::unique_ptr<HostServer>> StartGrpcHost(const HostConfig& config,
                                                  HostCallbacks callbacks) {
  const std::optional<unsigned short> port = ParsePort(config.contract);
  // A contract of "0" passes and asks for any free port; "70000" is above the limit and ends here.
  if (!port) return {nullptr, Errorf("contract is not a port: %s", config.contract)};
  UseSystemResolverForGrpc();
  auto server = std::make_unique<GrpcHostServer>(std::move(callbacks));
  try {
    if (Error err = server->Listen(*port); !err.ok()) return {nullptr, std::move(err)};
  } catch (const std::exception& e) {
    // Exceptions become an Error too, so the caller has one kind of failure to handle.
    return {nullptr, Errorf("start host: %s", e.what())};
  }
  return {std::move(server), {}};
}

}  // namespace lxu::host
