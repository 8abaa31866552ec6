/*
 * Checks what the host calls return and exactly which log lines they write, in three settings: no
 * client can be made, a client is made but nobody listens, and a real host answers over a Unix
 * socket. The last setting uses a small recording host whose callbacks store each request under a
 * mutex, so a test locks that mutex before it reads the records. Log expectations are scoped with
 * a capture object per block, which keeps one call's lines apart from the next. Tests that need a
 * host skip themselves where Unix sockets are missing.
 */
#include "update/update_ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "host/host_server.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"
#include "update/common/file_system_for_test.h"

namespace lxu {
namespace {

using testing::CaptureLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogLine;
using ::testing::StartsWith;
using testing::TempDir;

constexpr auto kInfo = Level::kInfo;
constexpr auto kWarn = Level::kWarn;
constexpr auto kError = Level::kError;

// Covers the path where the factory itself fails, so no operation is ever started. The error must
// come back unchanged from the calls that return one, and the update questions must answer Skip.
TEST(HostCallsTest, UnsupportedProtocol) {
  for (std::intptr_t protocol : {3, -1}) {
    HostCalls calls(IpcEndpoint{.protocol = protocol, .contract = "5000"});
    // The one line expected from each call that logs this failure. getVersion returns right after
    // it, so its "get version fail" warning must not follow.
    const LogLine no_client{kError, "new ipc client error: IPC protocol is not supported"};
    {
      CaptureLog log;
      Result<std::string> version = calls.getVersion();
      EXPECT_EQ(version.value, "");
      EXPECT_EQ(version.err.message(), "IPC protocol is not supported");
      EXPECT_THAT(log.lines(), ElementsAre(no_client));
    }
    {
      CaptureLog log;
      Result<UpdateOption> can = calls.canUpdate(1, "2.0.0.0");
      EXPECT_EQ(can.value, UpdateOption::Skip);
      EXPECT_EQ(can.err.message(), "IPC protocol is not supported");
      EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "can update request start"}, no_client,
                                           LogLine{kInfo, "can update request end"}));
    }
    {
      CaptureLog log;
      Result<UpdateOption> store = calls.storeUpdate(1, "2.0.0.0");
      EXPECT_EQ(store.value, UpdateOption::Skip);
      EXPECT_EQ(store.err.message(), "IPC protocol is not supported");
      EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "store update request start"}, no_client,
                                           LogLine{kInfo, "store update request end"}));
    }
    {
      CaptureLog log;
      calls.progress({.FileName = "/opt/app", .State = ProgressState::End, .Total = 1});
      // progress returns without a word when it has no client, unlike completed below, which logs
      // the error.
      EXPECT_THAT(log.lines(), IsEmpty());
    }
    {
      CaptureLog log;
      calls.completed();
      EXPECT_THAT(log.lines(), ElementsAre(no_client));
    }
  }
}

// Here the client is made and the dial fails later, inside the operation. That is why no "new ipc
// client error" line appears and each layer adds its own line instead: first the dial, then the
// send, then HostCalls.
TEST(HostCallsTest, UnreachableHost) {
  TempDir dir;
  // Nothing creates this socket in the fresh folder, so the dial has no one to reach.
  const std::string path = dir / "nobody.sock";
  std::string error = "dial unix " + path + ": No such file or directory";
  HostCalls calls(IpcEndpoint{.protocol = 1, .contract = path});
  if (testing::kWindows) {
    // The reason is the system's own text, which differs between versions (and Wine makes no
    // Unix-domain sockets at all): the first call tells it.
    CaptureLog quiet;
    // Only the prefix is fixed here; the rest of the text is taken from this first call and the
    // blocks below must repeat it.
    error = calls.getVersion().err.message();
    ASSERT_TRUE(error.starts_with("dial unix " + path + ": ")) << error;
  }
  {
    CaptureLog log;
    Result<UpdateOption> can = calls.canUpdate(0, "2.0.0.0");
    EXPECT_EQ(can.value, UpdateOption::Skip);
    EXPECT_EQ(can.err.message(), error);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "can update request start"},
                                         LogLine{kError, "dial error: " + error},
                                         LogLine{kError, "send can update error: " + error},
                                         LogLine{kError, "can update notify error: " + error},
                                         LogLine{kInfo, "can update request end"}));
  }
  {
    CaptureLog log;
    // Same sequence as canUpdate, except that HostCalls writes its own failure line as a warning
    // rather than an error.
    Result<UpdateOption> store = calls.storeUpdate(0, "2.0.0.0");
    EXPECT_EQ(store.value, UpdateOption::Skip);
    EXPECT_EQ(store.err.message(), error);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "store update request start"},
                                         LogLine{kError, "dial error: " + error},
                                         LogLine{kError, "send store update error: " + error},
                                         LogLine{kWarn, "store update fail: " + error},
                                         LogLine{kInfo, "store update request end"}));
  }
  {
    CaptureLog log;
    // getVersion has no start and end lines, so the three failure lines stand alone.
    Result<std::string> version = calls.getVersion();
    EXPECT_EQ(version.value, "");
    EXPECT_EQ(version.err.message(), error);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{kError, "dial error: " + error},
                                         LogLine{kError, "send get version error: " + error},
                                         LogLine{kWarn, "get version fail: " + error}));
  }
  {
    CaptureLog log;
    calls.completed();
    // With a client in hand progress is no longer silent: the dial and send lines are logged below
    // HostCalls, which itself adds nothing for either call.
    calls.progress({});
    EXPECT_THAT(log.messages(),
                ElementsAre("dial error: " + error, "send completed error: " + error,
                            "dial error: " + error, "send progress error: " + error));
  }
}

// A reference host over a Unix socket that records what it is asked.
struct Host {
  explicit Host(std::string version) {
    // The version is captured by value because the constructor's parameter is gone by the time the
    // host is asked. The two update questions get different answers, Skip and Now, so a call sent
    // to the wrong operation shows up in its result.
    host::HostCallbacks callbacks{
        .get_version = [version] { return version; },
        .can_update = [this](const UpdateRequest& r) { return Record(r, UpdateOption::Skip); },
        .store_update = [this](const UpdateRequest& r) { return Record(r, UpdateOption::Now); },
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
    auto started = host::HostServer::Start(
        {.transport = host::Transport::kUnix, .contract = dir / "host.sock"}, std::move(callbacks));
    EXPECT_TRUE(started.ok()) << started.err.message();
    server = std::move(started.value);
  }
  // Stores the request under the lock, then gives the fixed answer. Both update questions share
  // `requests`, so their entries stand in the order they arrived.
  UpdateOption Record(const UpdateRequest& r, UpdateOption answer) {
    std::lock_guard l(mu);
    requests.push_back(r);
    return answer;
  }
  // Uses the contract the running server reports, so `server` must have started before this is
  // called.
  IpcEndpoint endpoint() const { return {.protocol = 1, .contract = server->contract()}; }

  TempDir dir;
  std::mutex mu;
  std::vector<UpdateRequest> requests;
  std::vector<ProgressRequest> progress;
  int completions = 0;
  // Declared last so that it is destroyed first: its callbacks use the mutex and the records
  // above, and its socket lies in `dir`.
  std::unique_ptr<host::HostServer> server;
};

TEST(HostCallsTest, GetVersion) {
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  {
    Host host("1.2.0.4");
    CaptureLog log;
    Result<std::string> version = HostCalls(host.endpoint()).getVersion();
    EXPECT_TRUE(version.ok());
    EXPECT_EQ(version.value, "1.2.0.4");
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "get version reply version is: 1.2.0.4"}));
  }
  {
    // An empty answer is reported, but not as an error.
    Host host("");
    CaptureLog log;
    Result<std::string> version = HostCalls(host.endpoint()).getVersion();
    EXPECT_TRUE(version.ok());
    EXPECT_EQ(version.value, "");
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "get version reply version is: "},
                                         LogLine{kWarn, "get version fail: <nil>"}));
  }
}

// Sends one value on each side of 1 besides 0 and 1 itself, to show that the flag is a comparison
// with 1 and not a test for nonzero: 2 and -1 must arrive as false.
TEST(HostCallsTest, ForceIsTrueExactlyForOne) {
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Host host("1.0.0.0");
  HostCalls calls(host.endpoint());
  CaptureLog log;
  for (std::intptr_t force : {2, 1, 0, -1}) {
    // The force value is put into the version, so each recorded request can be traced to its call;
    // -1 gives "2.0.0.-1".
    Result<UpdateOption> can = calls.canUpdate(force, "2.0.0." + std::to_string(force));
    EXPECT_TRUE(can.ok());
    EXPECT_EQ(can.value, UpdateOption::Skip);
  }
  Result<UpdateOption> store = calls.storeUpdate(1, "3.0.0.0");
  EXPECT_TRUE(store.ok());
  EXPECT_EQ(store.value, UpdateOption::Now);

  // The callbacks write the records under this mutex, so they are read under it too. The lock is
  // declared after the host and is therefore released before the host is torn down.
  std::lock_guard l(host.mu);
  // Four canUpdate calls and one storeUpdate. Entries 0 to 3 follow the loop's order 2, 1, 0, -1,
  // and entry 4 is the store request.
  ASSERT_EQ(host.requests.size(), 5u);
  EXPECT_FALSE(host.requests[0].Force);
  EXPECT_TRUE(host.requests[1].Force);
  EXPECT_FALSE(host.requests[2].Force);
  EXPECT_FALSE(host.requests[3].Force);
  EXPECT_EQ(host.requests[3].Version, "2.0.0.-1");
  EXPECT_TRUE(host.requests[4].Force);
  EXPECT_EQ(host.requests[4].Version, "3.0.0.0");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], (LogLine{kInfo, "can update request start"}));
  // Skip travels as option 1 and Now as option 0, as the store reply below shows.
  EXPECT_EQ(lines[1], (LogLine{kInfo, R"(send can update reply: {"option":1})"}));
  EXPECT_EQ(lines[2], (LogLine{kInfo, "can update request end"}));
  EXPECT_EQ(lines[12], (LogLine{kInfo, "store update request start"}));
  EXPECT_EQ(lines[13], (LogLine{kInfo, R"(send store update reply: {"option":0})"}));
  EXPECT_EQ(lines[14], (LogLine{kInfo, "store update request end"}));
}

// Neither call returns anything, so delivery is checked from the host's records and from the reply
// lines in the log.
TEST(HostCallsTest, ProgressAndCompletedReachTheHost) {
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Host host("1.0.0.0");
  HostCalls calls(host.endpoint());
  CaptureLog log;
  calls.progress({.FileName = "/opt/host/bin/app", .State = ProgressState::Begin, .Total = 2});
  calls.completed();
  std::lock_guard l(host.mu);
  ASSERT_EQ(host.progress.size(), 1u);
  EXPECT_EQ(host.progress[0].FileName, "/opt/host/bin/app");
  EXPECT_EQ(host.progress[0].Total, 2);
  EXPECT_EQ(host.completions, 1);
  EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "send progress reply: {}"},
                                       LogLine{kInfo, "send completed reply: {}"}));
}

// Each call makes its own client from the factory.
TEST(HostCallsTest, EveryCallMakesItsOwnClient) {
  // The lambda holds a reference to this counter, so it must outlive `calls`.
  int made = 0;
  HostCalls calls([&made]() -> Result<std::unique_ptr<Communication>> {
    ++made;
    // The client is null, so a call that went on in spite of the error would dereference a null
    // pointer.
    return {nullptr, Error("no host today")};
  });
  CaptureLog log;
  calls.getVersion().err.IgnoreError();
  calls.canUpdate(0, "1").err.IgnoreError();
  calls.storeUpdate(0, "1").err.IgnoreError();
  calls.progress({});
  calls.completed();
  // One for each call, progress included: it asks for a client too, though it logs nothing when
  // that fails.
  EXPECT_EQ(made, 5);
  // Eight lines: one from getVersion, three from each update question, none from progress and one
  // from completed.
  EXPECT_THAT(log.messages(),
              ElementsAre("new ipc client error: no host today", "can update request start",
                          "new ipc client error: no host today", "can update request end",
                          "store update request start", "new ipc client error: no host today",
                          "store update request end", "new ipc client error: no host today"));
}

}  // namespace
}  // namespace lxu
