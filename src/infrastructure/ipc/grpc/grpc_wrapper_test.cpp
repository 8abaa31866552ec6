/*
 * Tests the gRPC client against a host server in this process: its error texts, its conversion of
 * enums, its time limits and the end of its connection. Most tests start a host with the callbacks
 * they need, make a client through the helper and look at both the returned error and the captured
 * log, because some operations report only to the log. Callbacks run while the test thread is
 * waiting in a call, so shared values are atomic or guarded by a mutex. ConnectionWatch sits
 * between client and host where the connection itself is under test.
 */
#include "infrastructure/ipc/grpc/grpc_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "host/host_server.h"
#include "support/capture_log.h"
#include "support/free_port.h"
#include "support/test_socket.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogLine;
using ::testing::StartsWith;

// Port "0" lets the system choose, and tests read the real port from contract(). ASSERT macros
// cannot be used in a function that returns a value, so a failed start is noted here and each
// caller checks for null before going on.
std::unique_ptr<host::HostServer> StartHost(host::HostCallbacks callbacks) {
  auto started = host::HostServer::Start({.transport = host::Transport::kGrpc, .contract = "0"},
                                         std::move(callbacks));
  EXPECT_TRUE(started.ok()) << started.err.message();
  return std::move(started.value);
}

// Gives a client for one operation. Creating it succeeds even when nothing listens on the port, so
// the expectation holds in the tests without a host too.
std::unique_ptr<Communication> Client(const std::string& port, RpcTimeouts timeouts = {}) {
  Result<std::unique_ptr<Communication>> client = NewRpcClient(port, timeouts);
  EXPECT_TRUE(client.ok());
  return std::move(client.value);
}

// A port on the loopback that nothing listens on.
using testing::FreePort;

TEST(GrpcWrapperTest, HostNotRunning) {
  const std::string port = FreePort();
  // logs tells where the failure must appear: false means returned and not logged, true means one
  // log line. StoreUpdate does both, returning its error and logging it.
  struct Case {
    const char* name;
    std::function<Error(Communication&)> call;
    bool logs;
  };
  const Case cases[] = {
      {"KeepAlive", [](Communication& c) { return c.KeepAlive(); }, false},
      {"GetVersion",
       [](Communication& c) {
         Result<std::string> r = c.GetVersion();
         EXPECT_EQ(r.value, "");
         return r.err;
       },
       false},
      {"CanUpdate",
       [](Communication& c) {
         Result<UpdateOption> r = c.CanUpdateNotify(true, "1.0.0.1");
         EXPECT_EQ(r.value, UpdateOption::Skip);
         return r.err;
       },
       false},
      {"StoreUpdate",
       [](Communication& c) {
         Result<UpdateOption> r = c.StoreUpdateNotify(true, "1.0.0.1");
         EXPECT_EQ(r.value, UpdateOption::Skip);
         return r.err;
       },
       true},
      {"Progress",
       [](Communication& c) {
         c.ProgressNotify({});
         // The operation has no result, so an empty Error stands in for one and the check relies
         // on the log line.
         return Error();
       },
       true},
      {"Completed",
       [](Communication& c) {
         c.CompletedNotify();
         return Error();
       },
       true},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of one operation from being counted for the
    // next.
    CaptureLog log;
    const auto start = std::chrono::steady_clock::now();
    const Error err = c.call(*Client(port));
    // Fails at once instead of waiting for the host to appear.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    const auto lines = log.lines();
    // For these operations the caller gets the error and decides about reporting, so a log line
    // from the transport would be one too many.
    if (!c.logs) {
      EXPECT_THAT(err.message(), StartsWith("rpc error: code = Unavailable desc = ")) << c.name;
      EXPECT_THAT(lines, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, Level::kError);
    EXPECT_THAT(lines[0].msg, StartsWith("did not connect: rpc error: code = Unavailable desc = "))
        << c.name;
    // Only StoreUpdate arrives here with an error. The logged text must be the returned one behind
    // its prefix.
    if (!err.ok()) {
      EXPECT_EQ(lines[0].msg, "did not connect: " + err.message());
    }
  }
}

TEST(GrpcWrapperTest, OptionConversion) {
  struct Case {
    int answer;
    UpdateOption expected;
  };
  // Atomic because the host's callback reads it on another thread than the one that sets it.
  std::atomic<int> answer{0};
  auto to_option = [&](const UpdateRequest&) { return static_cast<UpdateOption>(answer.load()); };
  auto server = StartHost({.can_update = to_option, .store_update = to_option});
  ASSERT_NE(server, nullptr);
  // 0 is the one number read as Now. 1 and 2 give Skip like 7 and -1, which shows that the
  // conversion compares with 0 and does not pass the number through.
  for (const Case& c :
       {Case{0, UpdateOption::Now}, Case{1, UpdateOption::Skip}, Case{2, UpdateOption::Skip},
        Case{7, UpdateOption::Skip}, Case{-1, UpdateOption::Skip}}) {
    answer = c.answer;
    Result<UpdateOption> can = Client(server->contract())->CanUpdateNotify(false, "2.0.0.0");
    Result<UpdateOption> store = Client(server->contract())->StoreUpdateNotify(false, "2.0.0.0");
    // Skip would also be the value after a failure, so both calls must have succeeded for the
    // comparisons to mean anything.
    EXPECT_TRUE(can.ok() && store.ok());
    EXPECT_EQ(can.value, c.expected) << c.answer;
    EXPECT_EQ(store.value, c.expected) << c.answer;
  }
}

TEST(GrpcWrapperTest, ProgressStateConversion) {
  std::mutex mu;
  std::vector<ProgressState> seen;
  auto server = StartHost({.progress = [&](const ProgressRequest& r) {
    std::lock_guard l(mu);
    seen.push_back(r.State);
  }});
  ASSERT_NE(server, nullptr);
  // 1 is End and 0 is Begin; 5 and -1 are no states and must arrive as Begin. Each call waits for
  // the host's reply before the next is sent, so the recorded order is the sending order.
  for (int state : {1, 0, 5, -1})
    Client(server->contract())->ProgressNotify({.State = static_cast<ProgressState>(state)});
  std::lock_guard l(mu);
  EXPECT_THAT(seen, ElementsAre(ProgressState::End, ProgressState::Begin, ProgressState::Begin,
                                ProgressState::Begin));
}

TEST(GrpcWrapperTest, ClientServesOneOperation) {
  auto server = StartHost({});
  ASSERT_NE(server, nullptr);
  auto client = Client(server->contract());
  EXPECT_TRUE(client->KeepAlive().ok());
  // The host is still running, so this error comes from the client itself, which gave up its stub
  // after the first call.
  EXPECT_EQ(client->KeepAlive().message(), "grpc: the client connection is closing");
  CaptureLog log;
  // The same refusal, seen through an operation that can only log it.
  client->CompletedNotify();
  EXPECT_THAT(log.lines(),
              ElementsAre(LogLine{Level::kError,
                                  "did not connect: grpc: the client connection is closing"}));
}

// A host that accepts the calls that are not meant to wait for a user and never answers them.
TEST(GrpcWrapperTest, TimedCallsGiveUp) {
  // These three are declared before the server and so destroyed after it; its callbacks may use
  // them until it is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hang = [&] {
    std::unique_lock lock(mu);
    // Holds the call until the test releases it. The 10 s cap is far above the 300 ms limit under
    // test, yet lets the callback end if the release never comes.
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  auto slow_answer = [](const UpdateRequest&) {
    // 700 ms is more than twice the 300 ms limit, so an update call that was given the limit by
    // mistake would fail.
    std::this_thread::sleep_for(700ms);
    return UpdateOption::Skip;
  };
  auto server = StartHost({.keep_alive = hang,
                           .get_version =
                               [&] {
                                 hang();
                                 return std::string("1.0.0.0");
                               },
                           .can_update = slow_answer,
                           .store_update = slow_answer,
                           .progress = [&](const ProgressRequest&) { hang(); },
                           .completed = hang});
  ASSERT_NE(server, nullptr);
  // A short limit keeps the test quick; the default of 5 s has a test of its own below.
  const RpcTimeouts limit{.call = 300ms};
  const std::string port = server->contract();

  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"KeepAlive", [&] { return Client(port, limit)->KeepAlive(); }},
      {"GetVersion", [&] { return Client(port, limit)->GetVersion().err; }},
      {"Progress",
       [&] {
         Client(port, limit)->ProgressNotify({});
         return Error();
       }},
      {"Completed",
       [&] {
         Client(port, limit)->CompletedNotify();
         return Error();
       }},
  };
  for (const Case& c : cases) {
    CaptureLog log;
    const auto start = std::chrono::steady_clock::now();
    const Error err = c.call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of tolerance under the 300 ms limit. It shows that the call
    // really waited for its deadline and did not fail at once for another reason.
    EXPECT_GE(elapsed, 250ms) << c.name;
    EXPECT_LT(elapsed, 2s) << c.name;
    const std::string expected = "rpc error: code = DeadlineExceeded desc = ";
    // KeepAlive and GetVersion return the error. Progress and Completed come back with an empty
    // one, so their failure is looked for in the log.
    if (!err.ok()) {
      EXPECT_THAT(err.message(), StartsWith(expected)) << c.name;
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_THAT(log.lines()[0].msg, StartsWith("did not connect: " + expected)) << c.name;
    }
  }

  // The host may take its time over these two.
  Result<UpdateOption> can = Client(port, limit)->CanUpdateNotify(false, "2.0.0.0");
  EXPECT_TRUE(can.ok()) << can.err.message();
  Result<UpdateOption> store = Client(port, limit)->StoreUpdateNotify(false, "2.0.0.0");
  EXPECT_TRUE(store.ok()) << store.err.message();
  EXPECT_EQ(store.value, UpdateOption::Skip);

  {
    // The flag changes under the mutex, so a callback cannot miss it between testing the condition
    // and going to sleep. Releasing the callbacks here spares the server's shutdown from waiting
    // out their 10 s.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// The real limit, once.
TEST(GrpcWrapperTest, KeepAliveGivesUpAfterFiveSeconds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = StartHost({.keep_alive = [&] {
    std::unique_lock lock(mu);
    // The host would hold the answer for 10 s, twice the default limit, so the client must be the
    // one to give up.
    cv.wait_for(lock, 10s, [&] { return release; });
  }});
  ASSERT_NE(server, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const Error err = Client(server->contract())->KeepAlive();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(err.message(), StartsWith("rpc error: code = DeadlineExceeded"));
  // Brackets the default of 5000 ms: 100 ms of tolerance below it, and 2 s above for a slow
  // machine.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 7s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// Forwards TCP connections on 127.0.0.1 to the host and notes when each client closes its side,
// so a test can see that a client's connection ends with its operation.
class ConnectionWatch {
 public:
  // Listens on a port of the system's choosing and learns its number afterwards. The accept thread
  // starts last, when the socket is listening and port_ is set.
  explicit ConnectionWatch(unsigned short target) : target_(target) {
    listen_fd_ = testing::OpenTcpSocket();
    testing::BindLoopback(listen_fd_);
    port_ = static_cast<unsigned short>(testing::LocalPort(listen_fd_));
    ::listen(listen_fd_, 8);
    threads_.emplace_back([this] { AcceptLoop(); });
  }
  // The loops look at stop_ between short polls, so they end soon after it is set. The accept
  // thread joins the pumps before it returns, so joining it is enough. The listening socket is
  // closed last because that thread polls it until then.
  ~ConnectionWatch() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    testing::CloseSocket(listen_fd_);
  }

  std::string port() const { return std::to_string(port_); }

  // True once `n` connections have been made and every one of them has been closed by its client.
  bool WaitAllClosed(int n, std::chrono::milliseconds limit) {
    // Comparing the counters alone would succeed at once with 0 accepted and 0 closed. Requiring n
    // connections makes the wait start with the expected one: for n = 3 it needs at least three
    // accepted and as many closed.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return accepted_ >= n && closed_ == accepted_; });
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      // The 20 ms timeout bounds how long the loop can overlook stop_; a blocking accept could
      // keep the destructor waiting forever.
      if (testing::PollReadable(listen_fd_, 20) <= 0) continue;
      const int client = testing::AcceptConnection(listen_fd_);
      if (client < 0) continue;
      const int upstream = testing::OpenTcpSocket();
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_);
      ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address);
      {
        // Counted before the pump starts, so closed_ can never run ahead of accepted_. No
        // notification is needed here, because the waiting condition becomes true when a pump
        // raises closed_, and that step notifies.
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      std::lock_guard lock(threads_mu_);
      // Both sockets are captured by value, as the loop's variables are gone by the time the pump
      // runs. From here on the pump owns them and closes them.
      pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
    }
    std::lock_guard lock(threads_mu_);
    // The loop above ends only once stop_ is set, so the pumps are on their way out as well and
    // these joins do not wait long.
    for (auto& pump : pumps_) pump.join();
  }

  // Copies bytes both ways between one client and the host until either side ends or the watch
  // stops. One thread serves both directions by polling them in turn for up to 10 ms each.
  void Pump(int client, int upstream) {
    char buffer[16384];
    bool client_open = true;
    // Each side in turn, briefly: readable, closed or failed.
    while (!stop_ && client_open) {
      if (testing::PollReadable(client, 10) > 0) {
        const long n = testing::ReceiveSome(client, buffer, sizeof buffer);
        // Zero bytes mean the client closed its side, and a negative count is a failed read; both
        // are taken as the client's end.
        if (n <= 0)
          client_open = false;
        else
          testing::SendSome(upstream, std::string_view(buffer, static_cast<size_t>(n)));
      }
      if (client_open && testing::PollReadable(upstream, 10) > 0) {
        const long n = testing::ReceiveSome(upstream, buffer, sizeof buffer);
        // The host ended the connection. client_open stays true, so this is not counted as a close
        // by the client, which is what the tests ask about.
        if (n <= 0) break;
        testing::SendSome(client, std::string_view(buffer, static_cast<size_t>(n)));
      }
    }
    testing::CloseSocket(client);
    testing::CloseSocket(upstream);
    // A pump ended by stop_ or by the host skips this. Counting such ends would let WaitAllClosed
    // succeed although the client had kept its connection open.
    if (!client_open) {
      std::lock_guard lock(mu_);
      ++closed_;
      cv_.notify_all();
    }
  }

  unsigned short target_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  // Set by the destructor and read by the accept thread and the pumps without a lock, hence
  // atomic.
  std::atomic<bool> stop_{false};
  // Guards accepted_ and closed_, and goes with cv_, on which WaitAllClosed sleeps.
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  int closed_ = 0;
  std::mutex threads_mu_;
  // One thread per accepted connection, filled and joined by the accept thread.
  std::list<std::thread> pumps_;
  std::list<std::thread> threads_;
};

TEST(GrpcWrapperTest, EveryOperationClosesItsConnection) {
  auto server = StartHost({});
  ASSERT_NE(server, nullptr);
  // Clients are given the watch's port instead of the host's, so their traffic passes through the
  // pumps.
  ConnectionWatch watch(static_cast<unsigned short>(std::stoi(server->contract())));
  const std::function<void(Communication&)> operations[] = {
      [](Communication& c) { EXPECT_TRUE(c.KeepAlive().ok()); },
      [](Communication& c) { EXPECT_TRUE(c.GetVersion().ok()); },
      [](Communication& c) { EXPECT_TRUE(c.CanUpdateNotify(false, "2.0.0.0").ok()); },
      [](Communication& c) { EXPECT_TRUE(c.StoreUpdateNotify(false, "2.0.0.0").ok()); },
      [](Communication& c) { c.ProgressNotify({}); },
      [](Communication& c) { c.CompletedNotify(); },
  };
  // The watch counts over the whole loop, so the expected number grows by one per operation: the
  // third must leave three connections made and three closed.
  int n = 0;
  for (const auto& operation : operations) {
    CaptureLog log;
    auto client = Client(watch.port());
    operation(*client);
    // Progress and Completed could fail unseen otherwise, as they return nothing to check.
    EXPECT_THAT(log.lines(), IsEmpty());
    // The connection ends with the operation, while the client object still exists.
    EXPECT_TRUE(watch.WaitAllClosed(++n, 5s)) << "operation " << n;
  }
}

// A supervisor sends keep-alives for as long as its host runs. Each exchange resolves "localhost"
// anew; the leak check of the sanitized build (at this test's exit) finds any bytes a lookup
// keeps, which the default resolver of the distribution's gRPC did.
TEST(GrpcWrapperTest, KeepAliveSoak) {
  auto server = StartHost({});
  ASSERT_NE(server, nullptr);
  // Failures are counted and checked once at the end, so a host that went away gives one report
  // and not thousands.
  int failed = 0;
  for (int i = 0; i < 10000; ++i) {
    // A new client each time means a new channel and a new connection, so the loop also exercises
    // setting up and releasing them 10000 times.
    if (!Client(server->contract())->KeepAlive().ok()) ++failed;
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace lxu
