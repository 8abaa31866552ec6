/*
 * Checks that NewClient picks the right transport, then runs the same operations over TCP,
 * Unix-domain socket and gRPC against a reference host in this process. The fixture starts the
 * host, takes the endpoint from it and makes a new client for each operation. What the host
 * receives lands in HostState, which the callbacks fill on the host's side and the tests read
 * under its mutex. Answers and version are set before the host starts, so the callbacks find them
 * ready.
 */
#include "infrastructure/ipc/communication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "host/host_server.h"
#include "infrastructure/ipc/socket/socket_wrapper.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempDir;

TEST(NewClientTest, SelectsTheTransportByProtocol) {
  Result<std::unique_ptr<Communication>> tcp = NewClient({.protocol = 0, .contract = "5000"});
  ASSERT_TRUE(tcp.ok());
  // The cast gives null for any other class, so it proves that a socket transport was chosen
  // before network() and address() are read.
  auto* tcp_socket = dynamic_cast<socket_wrapper*>(tcp.value.get());
  ASSERT_NE(tcp_socket, nullptr);
  EXPECT_EQ(tcp_socket->network(), "tcp");
  EXPECT_EQ(tcp_socket->address(), "localhost:5000");

  Result<std::unique_ptr<Communication>> unix_socket =
      NewClient({.protocol = 1, .contract = "/tmp/host.sock"});
  ASSERT_TRUE(unix_socket.ok());
  auto* unix_wrapper = dynamic_cast<socket_wrapper*>(unix_socket.value.get());
  ASSERT_NE(unix_wrapper, nullptr);
  EXPECT_EQ(unix_wrapper->network(), "unix");
  EXPECT_EQ(unix_wrapper->address(), "/tmp/host.sock");

  // The contract is not examined here; an empty one fails when an operation connects.
  Result<std::unique_ptr<Communication>> empty = NewClient({.protocol = 0, .contract = ""});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(dynamic_cast<socket_wrapper*>(empty.value.get())->address(), "localhost:");

  Result<std::unique_ptr<Communication>> rpc = NewClient({.protocol = 2, .contract = "5000"});
  ASSERT_TRUE(rpc.ok());
  ASSERT_NE(rpc.value, nullptr);
  // A null cast here means the client is some class other than the socket one. No host runs in
  // this test, so building the client must not need one.
  EXPECT_EQ(dynamic_cast<socket_wrapper*>(rpc.value.get()), nullptr);

  // One number just past the valid range, one below zero and one far above. NewClient returns the
  // error without logging it, which leaves reporting to the caller.
  for (std::intptr_t protocol : {3, -1, 100}) {
    CaptureLog log;
    Result<std::unique_ptr<Communication>> none =
        NewClient({.protocol = protocol, .contract = "5000"});
    EXPECT_EQ(none.value, nullptr);
    EXPECT_EQ(none.err.message(), "IPC protocol is not supported");
    EXPECT_TRUE(log.lines().empty());
  }
}

// What the reference host saw and how it answers.
struct HostState {
  // Guards the counters and lists below, which the callbacks change while the host serves calls.
  std::mutex mu;
  int keep_alives = 0;
  int completions = 0;
  std::vector<UpdateRequest> can_updates;
  std::vector<UpdateRequest> store_updates;
  std::vector<ProgressRequest> progress;
  std::string version = "1.2.0.4";
  // The two default answers differ, so a transport that mixed up CanUpdate and StoreUpdate would
  // return the wrong one and be noticed.
  UpdateOption can_answer = UpdateOption::Skip;
  UpdateOption store_answer = UpdateOption::Now;

  // The callbacks keep a pointer to this object, so it must outlive the host server that holds
  // them and must not be moved meanwhile.
  host::HostCallbacks Callbacks() {
    return {
        .keep_alive =
            [this] {
              std::lock_guard l(mu);
              ++keep_alives;
            },
        .get_version =
            [this] {
              std::lock_guard l(mu);
              return version;
            },
        .can_update =
            [this](const UpdateRequest& r) {
              std::lock_guard l(mu);
              can_updates.push_back(r);
              return can_answer;
            },
        .store_update =
            [this](const UpdateRequest& r) {
              std::lock_guard l(mu);
              store_updates.push_back(r);
              return store_answer;
            },
        .progress =
            [this](const ProgressRequest& r) {
              std::lock_guard l(mu);
              progress.push_back(r);
            },
        .completed =
            [this] {
              std::lock_guard l(mu);
              ++completions;
            },
    };
  }
};

// One run of the suite: the name becomes the suffix of the test name, the transport decides how
// host and client meet.
struct TransportCase {
  const char* name;
  host::Transport transport;
};

// Every TEST_P below runs once per transport. A test may change state_ first and must call
// StartHost before Client, because endpoint_ is filled in there.
class TransportTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override {
    if (GetParam().transport != host::Transport::kUnix) return;
    // Windows before 10 and Wine make no Unix-domain sockets.
    if (const std::string why = testing::UnixSocketsMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  // Starts the reference host on the transport; the endpoint then reaches it.
  void StartHost() {
    // A Unix socket needs a path, here a file in the test's own directory. The other transports
    // get port "0", which leaves the choice of a free port to the system.
    const bool is_unix = GetParam().transport == host::Transport::kUnix;
    auto started = host::HostServer::Start(
        {.transport = GetParam().transport, .contract = is_unix ? dir_ / "h.sock" : "0"},
        state_.Callbacks());
    ASSERT_TRUE(started.ok()) << started.err.message();
    server_ = std::move(started.value);
    // The enum value is passed on as the protocol number, so host::Transport has to count as
    // NewClient does: TCP 0, Unix 1, gRPC 2. The contract comes from the running server, since "0"
    // is no port a client could dial.
    endpoint_ = {.protocol = static_cast<std::intptr_t>(GetParam().transport),
                 .contract = server_->contract()};
  }
  // Makes a new client on each call because one client serves a single operation. In
  // Client()->KeepAlive() the temporary lives until the end of the full expression, so the
  // operation completes before the client is destroyed.
  std::unique_ptr<Communication> Client() {
    Result<std::unique_ptr<Communication>> client = NewClient(endpoint_);
    EXPECT_TRUE(client.ok());
    // The move is needed: value is a member of a local object, so returning it would try to copy
    // the unique_ptr.
    return std::move(client.value);
  }

  // Members are destroyed in reverse order. The server therefore goes before state_, which its
  // callbacks point to, and before the directory that holds its socket file.
  TempDir dir_;
  HostState state_;
  std::unique_ptr<host::HostServer> server_;
  IpcEndpoint endpoint_;
};

TEST_P(TransportTest, EveryOperationReachesTheHost) {
  StartHost();
  // ProgressNotify and CompletedNotify return nothing, so the log is the client's sole sign that
  // one of them failed.
  CaptureLog log;
  EXPECT_TRUE(Client()->KeepAlive().ok());

  Result<std::string> version = Client()->GetVersion();
  EXPECT_TRUE(version.ok());
  EXPECT_EQ(version.value, "1.2.0.4");

  Result<UpdateOption> can = Client()->CanUpdateNotify(true, "2.0.0.1");
  // Skip is also the value returned on failure, so ok() is what shows that the host really gave
  // this answer.
  EXPECT_TRUE(can.ok());
  EXPECT_EQ(can.value, UpdateOption::Skip);

  Result<UpdateOption> store = Client()->StoreUpdateNotify(false, "2.0.0.2");
  EXPECT_TRUE(store.ok());
  EXPECT_EQ(store.value, UpdateOption::Now);

  // The file name holds a space, an ampersand and angle brackets, which some encodings must
  // escape. It has to arrive unchanged.
  Client()->ProgressNotify(
      {.FileName = "/opt/host/bin/a&b <x>", .State = ProgressState::Begin, .Total = 3});
  Client()->ProgressNotify(
      {.FileName = "/opt/host/bin/a&b <x>", .State = ProgressState::End, .Total = 3});
  Client()->CompletedNotify();

  // The host's threads may still exist at this point, so the records are read under the same mutex
  // that the callbacks take.
  std::lock_guard l(state_.mu);
  EXPECT_EQ(state_.keep_alives, 1);
  ASSERT_EQ(state_.can_updates.size(), 1u);
  EXPECT_EQ(state_.can_updates[0].Version, "2.0.0.1");
  EXPECT_TRUE(state_.can_updates[0].Force);
  ASSERT_EQ(state_.store_updates.size(), 1u);
  EXPECT_EQ(state_.store_updates[0].Version, "2.0.0.2");
  EXPECT_FALSE(state_.store_updates[0].Force);
  ASSERT_EQ(state_.progress.size(), 2u);
  EXPECT_EQ(state_.progress[0].FileName, "/opt/host/bin/a&b <x>");
  EXPECT_EQ(state_.progress[0].State, ProgressState::Begin);
  EXPECT_EQ(state_.progress[1].State, ProgressState::End);
  EXPECT_EQ(state_.progress[1].Total, 3);
  EXPECT_EQ(state_.completions, 1);
  // No failure was reported on the way.
  for (const auto& line : log.lines()) EXPECT_NE(line.level, Level::kError) << line.msg;
}

TEST_P(TransportTest, OptionOutsideTheEnum) {
  // 7 is no named option. Both answers are set before the host starts, so no callback can be
  // reading them yet.
  state_.can_answer = static_cast<UpdateOption>(7);
  state_.store_answer = static_cast<UpdateOption>(7);
  StartHost();
  // The socket transports hand the number on; gRPC reads everything but Now as Skip.
  const UpdateOption expected = GetParam().transport == host::Transport::kGrpc
                                    ? UpdateOption::Skip
                                    : static_cast<UpdateOption>(7);
  Result<UpdateOption> can = Client()->CanUpdateNotify(false, "2.0.0.1");
  EXPECT_TRUE(can.ok());
  EXPECT_EQ(can.value, expected);
  Result<UpdateOption> store = Client()->StoreUpdateNotify(false, "2.0.0.1");
  EXPECT_TRUE(store.ok());
  EXPECT_EQ(store.value, expected);
}

TEST_P(TransportTest, EmptyVersionIsNoError) {
  state_.version = "";
  StartHost();
  Result<std::string> version = Client()->GetVersion();
  // GetVersion returns an empty string on failure too, so the error is what tells the two cases
  // apart.
  EXPECT_TRUE(version.ok());
  EXPECT_EQ(version.value, "");
}

// The host answers KeepAlive while it is still asking its user about an update.
TEST_P(TransportTest, HostServesCallsAtTheSameTime) {
  // The callback sets asked once the host is inside the update question, and answer lets it go on.
  // This fixes the order of the two calls without sleeping.
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  host::HostCallbacks callbacks = state_.Callbacks();
  callbacks.can_update = [&](const UpdateRequest&) {
    asked.set_value();
    // The wait is bounded. If an assertion below ends the test early, the future from std::async
    // still waits for its task in its destructor, and this limit lets that task finish.
    answered.wait_for(5s);
    return UpdateOption::Now;
  };
  const bool is_unix = GetParam().transport == host::Transport::kUnix;
  auto started = host::HostServer::Start(
      {.transport = GetParam().transport, .contract = is_unix ? dir_ / "h.sock" : "0"},
      std::move(callbacks));
  ASSERT_TRUE(started.ok()) << started.err.message();
  const IpcEndpoint endpoint{.protocol = static_cast<std::intptr_t>(GetParam().transport),
                             .contract = started.value->contract()};

  // The update call blocks until the host answers, so it needs a thread of its own while this one
  // sends KeepAlive.
  auto pending = std::async(std::launch::async, [&] {
    return NewClient(endpoint).value->CanUpdateNotify(false, "3.0.0.0");
  });
  // KeepAlive may be sent only after this point; earlier, the host might not be busy yet and the
  // test would prove nothing.
  ASSERT_EQ(asked.get_future().wait_for(5s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(NewClient(endpoint).value->KeepAlive().ok());
  // A host that served one call at a time would hold KeepAlive back for up to the 5 s of the
  // blocked callback, well over this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  answer.set_value();
  Result<UpdateOption> can = pending.get();
  EXPECT_TRUE(can.ok());
  EXPECT_EQ(can.value, UpdateOption::Now);
}

TEST_P(TransportTest, StoppedHostFailsKeepAliveAtOnce) {
  StartHost();
  EXPECT_TRUE(Client()->KeepAlive().ok());
  server_->Stop();
  CaptureLog log;
  const auto start = std::chrono::steady_clock::now();
  // endpoint_ still holds the address of the stopped host, so this client dials a place where
  // nobody answers. The 2 s bound tells a prompt failure from one that runs into gRPC's 5 s call
  // limit.
  EXPECT_FALSE(Client()->KeepAlive().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  if (GetParam().transport == host::Transport::kUnix) {
    // The host removes its socket file when it stops.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "h.sock"));
  }
}

// The last argument names each run after its transport, as in
// Transports/TransportTest.EmptyVersionIsNoError/unix. Such names must be unique and may not
// contain spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Transports, TransportTest,
                         ::testing::Values(TransportCase{"tcp", host::Transport::kTcp},
                                           TransportCase{"unix", host::Transport::kUnix},
                                           TransportCase{"grpc", host::Transport::kGrpc}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lxu
