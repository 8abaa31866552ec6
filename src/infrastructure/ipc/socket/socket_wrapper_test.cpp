/*
 * Drives the six operations of the socket client against a scripted host and checks the returned
 * value or error, the log lines and, in one test, the bytes on the wire. A Fixture ties a host to
 * a client with short limits, and most tests repeat their cases for each entry of Transports(), so
 * both socket kinds must behave alike. The failure tests share the table kOperations and pass what
 * they captured to ExpectFailureLines, which ties the transport's log line, the operation's own
 * line and the returned error together. Log lines are compared as exact sequences, so a CaptureLog
 * has to be in place before the calls it observes, and an extra line fails the test.
 */
#include "infrastructure/ipc/socket/socket_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "infrastructure/ipc/socket/scripted_host_for_test.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using ::testing::ElementsAre;
using testing::LogLine;
using testing::ScriptedHost;
using ::testing::StartsWith;
using testing::TempDir;

constexpr auto kInfo = Level::kInfo;
constexpr auto kError = Level::kError;

// Short limits so that the time-out paths take a moment; the real 5 seconds are tested once.
constexpr SocketTimeouts kShort{.connect = 300ms, .write = 300ms, .read = 300ms};

// A host and a client already pointed at it. The client opens nothing until an operation is
// called, so a test can check host.ok() first.
struct Fixture {
  explicit Fixture(ScriptedHost::Script script, bool tcp = false)
      : host(std::move(script), tcp ? "" : dir / "host.sock"),
        client(tcp ? "tcp" : "unix", host.address(), kShort) {}
  // The order of these members matters: the host's socket path lies inside `dir`, and the client
  // copies the address the host has chosen, which for TCP holds a port known only after binding.
  // Destruction runs backwards, so the host's thread is joined and its socket closed before the
  // directory object goes.
  TempDir dir;
  ScriptedHost host;
  socket_wrapper client;
};

// Why this system makes no Unix-domain sockets (Wine), or "" when it does.
const std::string& UnixMissing() {
  // Probed once and kept for the whole run, since every call of Transports() and the end of most
  // tests ask for it.
  static const std::string why = testing::UnixSocketsMissing();
  return why;
}

// The transports the exchange tests run over, as Fixture's `tcp`: a Unix-domain socket first
// where the system has them, then TCP. Without Unix-domain sockets the tests run over TCP and are
// then marked skipped for the other half.
std::vector<bool> Transports() {
  if (!UnixMissing().empty()) return {true};
  return {false, true};
}

const char* Network(bool tcp) { return tcp ? "tcp" : "unix"; }

// How the transport names a failed read from the fixture's host: "read <network> <address>: ".
std::string ReadFrom(bool tcp, const Fixture& f) {
  return std::string("read ") + Network(tcp) + " " + f.host.address() + ": ";
}

// Every request, byte for byte, as the host receives it; nothing follows the object.
TEST(SocketWrapperTest, RequestsAreExactlyTheJsonObject) {
  struct Case {
    std::function<void(socket_wrapper&)> call;
    std::string bytes;
  };
  const Case cases[] = {
      {[](socket_wrapper& c) { c.KeepAlive().IgnoreError(); }, R"({"method":0,"data":"{}"})"},
      {[](socket_wrapper& c) { c.GetVersion().err.IgnoreError(); }, R"({"method":1,"data":"{}"})"},
      {[](socket_wrapper& c) { c.CanUpdateNotify(false, "1.2.0.5").err.IgnoreError(); },
       R"({"method":2,"data":"{\"version\":\"1.2.0.5\",\"force\":false}"})"},
      {[](socket_wrapper& c) {
         c.ProgressNotify(
             {.FileName = "/opt/host/bin/app", .State = ProgressState::Begin, .Total = 3});
       },
       R"({"method":3,"data":"{\"name\":\"/opt/host/bin/app\",\"state\":0,\"total\":3}"})"},
      {[](socket_wrapper& c) { c.CompletedNotify(); }, R"({"method":4,"data":"{}"})"},
      {[](socket_wrapper& c) { c.StoreUpdateNotify(true, "<1&2>").err.IgnoreError(); },
       R"({"method":5,"data":"{\"version\":\"\\u003c1\\u00262\\u003e\",\"force\":true}"})"},
  };
  CaptureLog log;
  for (bool tcp : Transports()) {
    // One host serves all six calls, and "{}" decodes for each operation that reads its reply as
    // JSON.
    Fixture f({.reply = "{}"}, tcp);
    ASSERT_TRUE(f.host.ok());
    for (size_t i = 0; i < std::size(cases); ++i) {
      cases[i].call(f.client);
      // Received(i) works as an index because each operation opens exactly one connection. It
      // waits until the client has closed, so bytes written after the object would show up here;
      // no connection in time gives nullopt, which also fails the comparison.
      EXPECT_EQ(f.host.Received(i), cases[i].bytes) << "case " << i << (tcp ? " tcp" : " unix");
    }
  }
  // The sizes guard the expected literals themselves. In a raw string the backslashes are real
  // bytes: the 63 below includes six of them.
  EXPECT_EQ(std::string(R"({"method":0,"data":"{}"})").size(), 24u);
  EXPECT_EQ(
      std::string(R"({"method":2,"data":"{\"version\":\"1.2.0.5\",\"force\":false}"})").size(),
      63u);
  EXPECT_EQ(std::string(
                R"({"method":3,"data":"{\"name\":\"/opt/host/bin/app\",\"state\":0,\"total\":3}"})")
                .size(),
            78u);
  // GTEST_SKIP returns from the test, so it has to come after the TCP run. A failure recorded
  // before it still counts as a failure.
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, KeepAliveNeedsOnlyAByte) {
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    CaptureLog log;
    Fixture f({.reply = "x"}, tcp);
    // KeepAlive succeeds as soon as its one read returns a byte and never decodes it, so "x"
    // passes although it is not JSON. It also logs nothing on success.
    EXPECT_TRUE(f.client.KeepAlive().ok());
    EXPECT_TRUE(log.lines().empty());
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, GetVersionDecodesTheReply) {
  struct Case {
    std::string reply;
    std::string version;
  };
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    // The replies cover a key in another case, a byte order mark with white space around the
    // object, an unknown key, and an empty or absent version. The last two both give "" without an
    // error, so a caller cannot tell them apart.
    for (const Case& c :
         {Case{R"({"version":"1.2.0.4"})", "1.2.0.4"}, Case{R"({"Version":"1.2.0.4"})", "1.2.0.4"},
          Case{"\xEF\xBB\xBF {\"version\":\"1.2.0.4\",\"other\":1}\n", "1.2.0.4"},
          Case{R"({"version":""})", ""}, Case{"{}", ""}}) {
      CaptureLog log;
      Fixture f({.reply = c.reply}, tcp);
      Result<std::string> version = f.client.GetVersion();
      EXPECT_TRUE(version.ok()) << c.reply;
      EXPECT_EQ(version.value, c.version);
      EXPECT_THAT(log.lines(),
                  ElementsAre(LogLine{kInfo, "get version reply version is: " + c.version}));
    }
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, GetVersionFailsOnUndecodableReplies) {
  // 2014 bytes in all, while the client reads at most 1024, so the decoder gets an object whose
  // string never ends.
  const std::string too_long = R"({"version":")" + std::string(2000, '9') + R"("})";
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    // NUL bytes the host really sent count towards the length given to the decoder and make it
    // fail; the zero fill behind a short reply does not, because only the bytes read are passed
    // on.
    for (const std::string& reply :
         {std::string(R"({"version":"1.2.0.4"})") + std::string(3, '\0'),
          std::string(R"({"version":"1"}{"version":"2"})"), too_long, std::string("not json")}) {
      CaptureLog log;
      Fixture f({.reply = reply}, tcp);
      Result<std::string> version = f.client.GetVersion();
      EXPECT_FALSE(version.ok());
      EXPECT_EQ(version.value, "");
      EXPECT_THAT(version.err.message(), StartsWith("failed to deserialize JSON: "));
      // A single line: GetVersion logs the version only after decoding, so a bad reply leaves no
      // info line, unlike the update operations.
      EXPECT_THAT(log.lines(), ElementsAre(LogLine{kError, "deserialize version reply error: " +
                                                               version.err.message()}));
    }
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, UpdateNotifyReturnsTheOptionAsItCame) {
  struct Case {
    std::string reply;
    UpdateOption option;
  };
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    // Option 7 has no named value and still comes through, as there is no range check. A reply
    // without the key counts as option 0, which is Now, and not as a failure.
    for (const Case& c :
         {Case{R"({"option":1})", UpdateOption::Skip}, Case{R"({"option":0})", UpdateOption::Now},
          Case{R"({"option":7})", static_cast<UpdateOption>(7)}, Case{"{}", UpdateOption::Now},
          Case{R"({"OPTION":1})", UpdateOption::Skip}}) {
      CaptureLog log;
      Fixture f({.reply = c.reply}, tcp);
      Result<UpdateOption> can = f.client.CanUpdateNotify(true, "2.0.0.0");
      Result<UpdateOption> store = f.client.StoreUpdateNotify(false, "2.0.0.0");
      EXPECT_TRUE(can.ok() && store.ok()) << c.reply;
      EXPECT_EQ(can.value, c.option) << c.reply;
      EXPECT_EQ(store.value, c.option) << c.reply;
      EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "send can update reply: " + c.reply},
                                           LogLine{kInfo, "send store update reply: " + c.reply}));
    }
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, UpdateNotifyUndecodableReplyIsSkipWithTheError) {
  // 1521 bytes. The option stands complete within the first 1024, yet the cut object must be an
  // error and not yield the part that could be read.
  const std::string long_reply = R"({"option":1,"pad":")" + std::string(1500, 'p') + R"("})";
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    for (const std::string& reply : {std::string("yes please"), long_reply}) {
      CaptureLog log;
      Fixture f({.reply = reply}, tcp);
      Result<UpdateOption> can = f.client.CanUpdateNotify(false, "2.0.0.0");
      Result<UpdateOption> store = f.client.StoreUpdateNotify(false, "2.0.0.0");
      // Skip is also a regular answer of the host (option 1), so the value alone does not reveal a
      // failure; the checks of ok() below do.
      EXPECT_EQ(can.value, UpdateOption::Skip);
      EXPECT_EQ(store.value, UpdateOption::Skip);
      ASSERT_FALSE(can.ok());
      ASSERT_FALSE(store.ok());
      // At most the first 1024 bytes were read and logged.
      const std::string seen = reply.substr(0, std::min<size_t>(reply.size(), kReplyBufferSize));
      const auto lines = log.lines();
      // Two lines for each operation: the reply text is logged before it is decoded, so an
      // undecodable reply can still be seen in the log.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_THAT(lines[0].msg, StartsWith("send can update reply: "));
      // An upper bound and not an exact size, because a single read may return fewer bytes than
      // the buffer holds.
      EXPECT_LE(lines[0].msg.size(),
                std::string("send can update reply: ").size() + kReplyBufferSize);
      // 23 is the length of "send can update reply: ". What follows it must be a prefix of the
      // reply, however much of it the one read returned.
      EXPECT_EQ(seen.substr(0, lines[0].msg.size() - 23), lines[0].msg.substr(23));
      EXPECT_EQ(lines[1],
                (LogLine{kError, "deserialize can update reply error: " + can.err.message()}));
      EXPECT_THAT(lines[2].msg, StartsWith("send store update reply: "));
      // The same text for both operations.
      EXPECT_EQ(lines[3],
                (LogLine{kError, "deserialize can update reply error: " + store.err.message()}));
    }
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, ReplyTextsInLogLines) {
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    CaptureLog log;
    {
      // The explicit length keeps the bytes after the embedded NUL. ProgressNotify removes NULs
      // and all white space, which leaves "ok".
      Fixture f({.reply = std::string("ok\r\n\0 \t", 7)}, tcp);
      f.client.ProgressNotify({.FileName = "/opt/app", .State = ProgressState::End, .Total = 1});
    }
    {
      // CompletedNotify removes only the NUL, so the leading space and the newline survive; the
      // expected line has two spaces, one from the format and one from the reply.
      Fixture f({.reply = std::string(" done\0\n", 7)}, tcp);
      f.client.CompletedNotify();
    }
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{kInfo, "send progress reply: ok"},
                                         LogLine{kInfo, "send completed reply:  done\n"}));
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

// Each operation's own error line follows the transport's line, with the same error.
struct OperationLines {
  std::string own_line;
  // Runs the operation and returns its error, checking on the way that a failed call gives the
  // empty or Skip value.
  std::function<Error(socket_wrapper&)> call;
};
// SilentHostIsReadTimeoutForTimedOperations picks entries by index and two other tests use entry
// 0, so a reordering must be carried over there.
const OperationLines kOperations[] = {
    {"send keepalive error: ", [](socket_wrapper& c) { return c.KeepAlive(); }},
    {"send get version error: ",
     [](socket_wrapper& c) {
       Result<std::string> r = c.GetVersion();
       EXPECT_EQ(r.value, "");
       return r.err;
     }},
    {"send can update error: ",
     [](socket_wrapper& c) {
       Result<UpdateOption> r = c.CanUpdateNotify(false, "1.0.0.1");
       EXPECT_EQ(r.value, UpdateOption::Skip);
       return r.err;
     }},
    {"send store update error: ",
     [](socket_wrapper& c) {
       Result<UpdateOption> r = c.StoreUpdateNotify(false, "1.0.0.1");
       EXPECT_EQ(r.value, UpdateOption::Skip);
       return r.err;
     }},
    {"send progress error: ",
     [](socket_wrapper& c) {
       c.ProgressNotify({});
       // ProgressNotify returns nothing, so this marker stands in for its error. It satisfies the
       // callers' check that the call failed, and ExpectFailureLines recognises the text and skips
       // comparing it.
       return Error("no result");
     }},
    {"send completed error: ",
     [](socket_wrapper& c) {
       c.CompletedNotify();
       return Error("no result");
     }},
};

// Checks the two lines `transport_line` + error and the operation's own line + the same error.
void ExpectFailureLines(const CaptureLog& log, const std::string& transport_line,
                        const OperationLines& op, const Error& returned,
                        const std::string& error_start) {
  const auto lines = log.lines();
  // A fatal failure here leaves only this helper; the calling test goes on with its next case.
  ASSERT_EQ(lines.size(), 2u) << op.own_line;
  EXPECT_EQ(lines[0].level, kError);
  EXPECT_THAT(lines[0].msg, StartsWith(transport_line + error_start)) << op.own_line;
  // The error text is cut out of the transport's line instead of being spelled out, since its end
  // may be a system message that differs between platforms.
  const std::string error = lines[0].msg.substr(transport_line.size());
  EXPECT_EQ(lines[1], (LogLine{kError, op.own_line + error}));
  if (returned.message() != "no result") {
    EXPECT_EQ(returned.message(), error);
  }
}

TEST(SocketWrapperTest, HostClosingWithoutReplyIsReadFail) {
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    for (const auto& op : kOperations) {
      CaptureLog log;
      // The host still reads the complete request before it closes, so the client fails in its
      // read and not in the dial.
      Fixture f({.close_without_reply = true}, tcp);
      const Error err = op.call(f.client);
      EXPECT_FALSE(err.ok());
      ExpectFailureLines(log, "read fail: ", op, err, ReadFrom(tcp, f));
    }
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, NoHostIsDialErrorAtOnce) {
  TempDir dir;
  // Where no Unix-domain socket can be made at all, a dial fails for that reason instead.
  for (const auto& op : kOperations) {
    // Leaves only the Unix half; the TCP part below still runs.
    if (!UnixMissing().empty()) break;
    CaptureLog log;
    // The real limits: a missing socket fails long before them.
    socket_wrapper client("unix", dir / "nobody.sock");
    const auto start = std::chrono::steady_clock::now();
    const Error err = op.call(client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(err.ok());
    ExpectFailureLines(log, "dial error: ", op, err, "dial unix " + (dir / "nobody.sock") + ": ");
  }
  // Nothing listens on a port just released.
  std::string address;
  {
    ScriptedHost gone({}, "");
    // Copied before the host goes: its destructor joins the thread and closes the listening
    // socket, which frees the port.
    address = gone.address();
  }
  CaptureLog log;
  socket_wrapper client("tcp", address, kShort);
  const Error err = client.KeepAlive();
  ExpectFailureLines(log, "dial error: ", kOperations[0], err, "dial tcp " + address + ": ");
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, SilentHostIsReadTimeoutForTimedOperations) {
  for (bool tcp : Transports()) {
    SCOPED_TRACE(Network(tcp));
    // KeepAlive, GetVersion, Progress and Completed.
    for (const size_t i : {0, 1, 4, 5}) {
      CaptureLog log;
      // An empty script means no reply, but the connection stays open, so it is the client's limit
      // that ends the exchange.
      Fixture f({}, tcp);
      const auto start = std::chrono::steady_clock::now();
      const Error err = kOperations[i].call(f.client);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // The lower bound is the 300 ms read limit; the upper one leaves room for a slow machine and
      // still rules out the default of 5 seconds.
      EXPECT_GE(elapsed, 300ms);
      EXPECT_LT(elapsed, 2s);
      ExpectFailureLines(log, "read timeout: ", kOperations[i], err,
                         ReadFrom(tcp, f) + "i/o timeout");
    }
  }
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();
}

TEST(SocketWrapperTest, UpdateNotifyWaitsForTheHostWithoutLimit) {
  CaptureLog log;
  // Well beyond every limit of the client.
  Fixture g({.reply = R"({"option":1})", .delay = 1200ms}, true);
  Result<UpdateOption> store = g.client.StoreUpdateNotify(false, "2.0.0.0");
  // Needed besides the value, because a timed-out call would return Skip as well.
  EXPECT_TRUE(store.ok());
  EXPECT_EQ(store.value, UpdateOption::Skip);
  // Not at the end here: the TCP half is done, and the fixture below needs a Unix-domain socket.
  if (!UnixMissing().empty()) GTEST_SKIP() << "over TCP only: " << UnixMissing();

  Fixture f({.reply = R"({"option":0})", .delay = 1200ms});
  Result<UpdateOption> can = f.client.CanUpdateNotify(false, "2.0.0.0");
  EXPECT_TRUE(can.ok());
  EXPECT_EQ(can.value, UpdateOption::Now);
}

// The real limit, once: a host that accepts and never answers KeepAlive fails it after 5 seconds.
TEST(SocketWrapperTest, KeepAliveGivesUpAfterFiveSeconds) {
  CaptureLog log;
  TempDir dir;
  ScriptedHost host({}, "");
  // NewSocket takes no limits, so the client gets the defaults of SocketTimeouts.
  auto client = NewSocket("tcp", host.address());
  const auto start = std::chrono::steady_clock::now();
  const Error err = client->KeepAlive();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Slightly under 5 seconds to allow for timer slack. The upper bound stays below the 10 seconds
  // after which the host itself would close the connection.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 7s);
  ExpectFailureLines(log, "read timeout: ", kOperations[0], err,
                     "read tcp " + host.address() + ": i/o timeout");
}

}  // namespace
}  // namespace lxu
