/*
 * Starts HostServer in this process and checks it from outside through raw sockets, the socket
 * file and the returned errors. Exchange plays the client for the Unix transport, and Fixture
 * supplies a running server with some callbacks set and the rest left to their defaults. The other
 * tests start their own servers, to cover stale files, bad contracts, ports in use and sockets
 * inherited by child processes.
 */
#include "host/host_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "host/program_for_test.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "support/unix_socket.h"

namespace lxu::host {
namespace {

using namespace std::chrono_literals;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// A raw client of the Unix socket transport: writes the pieces with pauses in between, never shuts
// down its sending side, and reads until the host closes (bounded).
std::optional<std::string> Exchange(const std::string& path,
                                    const std::vector<std::string>& pieces) {
  // The result has three meanings: text is the reply, an empty string means the host closed
  // without replying, and nullopt means that connecting failed or the host kept the connection
  // open past the deadline.
  const int fd = testing::OpenUnixSocket();
  if (fd < 0) return std::nullopt;
  if (!testing::ConnectUnix(fd, path)) {
    testing::CloseSocket(fd);
    return std::nullopt;
  }
  for (const std::string& piece : pieces) {
    testing::SendSome(fd, piece);
    // The pause makes it likely that the host reads each piece separately, so it has to recognise
    // an incomplete object and go on reading.
    std::this_thread::sleep_for(50ms);
  }
  std::string reply;
  char buffer[2048];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The short poll returns to the loop condition every 50 ms, so a silent host cannot hold the
    // test past the deadline.
    if (testing::PollReadable(fd, 50) <= 0) continue;
    const long n = testing::ReceiveSome(fd, buffer, sizeof buffer);
    // A read error counts as a close too, and whatever arrived before it is returned.
    if (n <= 0) {
      testing::CloseSocket(fd);
      return reply;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
  testing::CloseSocket(fd);
  return std::nullopt;  // the host did not close
}

// A server on a socket in its own temporary folder. store_update is left empty on purpose, so that
// its default can be told apart from can_update. Members are destroyed in reverse order: the
// server goes first, while the folder that holds its socket still exists.
struct Fixture {
  Fixture() {
    // The member initializers below have already run when this body starts, so path is set.
    auto started = HostServer::Start({.transport = Transport::kUnix, .contract = path},
                                     {.get_version = [] { return std::string("4.3.2.1"); },
                                      .can_update =
                                          [](const UpdateRequest& r) {
                                            return r.Force ? UpdateOption::Now : UpdateOption::Skip;
                                          }});
    EXPECT_TRUE(started.ok()) << started.err.message();
    server = std::move(started.value);
  }
  TempDir dir;
  std::string path = dir / "host.sock";
  std::unique_ptr<HostServer> server;
};

TEST(HostServerTest, AnswersWhenTheObjectIsCompleteThenCloses) {
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Fixture f;
  struct Case {
    std::vector<std::string> pieces;
    std::optional<std::string> reply;
  };
  // Option 0 is Now and 1 is Skip. Method 2 follows the fixture's callback, so force true gives 0
  // and force false gives 1, while method 5 with force false still gives 0 from the default. The
  // split requests break once inside the payload string and once between two members of the outer
  // object.
  const Case cases[] = {
      {{R"({"method":1,"data":"{}"})"}, R"({"version":"4.3.2.1"})"},
      {{R"({"method":2,"data":"{\"version)", R"(\":\"2.0.0.0\",\"force\":true}"})"},
       R"({"option":0})"},
      {{R"({"method":5,"data":"{\"version\":\"2.0.0.0\",\"force\":false}"})"}, R"({"option":0})"},
      {{R"({"method":2,"data":"{\"version\":\"2.0.0.0\",\"force\":false}"})"}, R"({"option":1})"},
      {{R"({"method":0,)", R"("data":"{}"})"}, "{}"},
      {{R"({"method":3,"data":"{\"name\":\"/a\",\"state\":1,\"total\":1}"})"}, "{}"},
      {{R"({"method":4,"data":"{}"})"}, "{}"},
      // Requests that cannot be understood are closed without a reply.
      {{R"({"method":9,"data":"{}"})"}, ""},
      {{R"({"method":2,"data":"not json"})"}, ""},
      {{"GET / HTTP/1.1\r\n\r\n"}, ""},
  };
  // Every case opens a new connection to the same server, so a rejected request must leave it able
  // to serve the next.
  for (const Case& c : cases) EXPECT_EQ(Exchange(f.path, c.pieces), c.reply) << c.pieces[0];
}

TEST(HostServerTest, UnixSocketFileBelongsToTheUser) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file modes: the socket file takes its folder's access list";
#else
  Fixture f;
  struct stat info {};
  ASSERT_EQ(::stat(f.path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits; 0600 lets only the owner read and write, and so connect.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(f.server->contract(), f.path);
  f.server->Stop();
  // stat fails once Stop has removed the file.
  EXPECT_NE(::stat(f.path.c_str(), &info), 0);
  f.server->Stop();  // idempotent
#endif
}

TEST(HostServerTest, ReplacesAStaleSocketButNoOtherFile) {
  TempDir dir;
  const std::string path = dir / "host.sock";
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  {
    // Left behind by a host that was killed: the file stays after the socket closes.
    const int fd = testing::OpenUnixSocket();
    ASSERT_TRUE(testing::BindUnix(fd, path));
    testing::CloseSocket(fd);
  }
  auto started = HostServer::Start({.transport = Transport::kUnix, .contract = path}, {});
  ASSERT_TRUE(started.ok()) << started.err.message();
  // With no callbacks given, the version is the default one, which shows that the new server
  // answers and not something left from the old socket.
  EXPECT_EQ(Exchange(path, {R"({"method":1,"data":"{}"})"}), R"({"version":"1.0.0.0"})");
  started.value->Stop();

  const std::string file = dir / "notes.txt";
  WriteFile(file, "keep me");
  auto refused = HostServer::Start({.transport = Transport::kUnix, .contract = file}, {});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.message(), "listen unix " + file + ": exists and is not a socket");
  // The refusal must come before anything is removed: the file's content is still there.
  EXPECT_EQ(lxu::testing::ReadFile(file), "keep me");
}

TEST(HostServerTest, RejectsContractsThatAreNotPorts) {
  for (Transport transport : {Transport::kTcp, Transport::kGrpc}) {
    // One value for each way to fail: empty, no digits, a sign, one above the largest port, and a
    // trailing space after a valid number.
    for (const char* contract : {"", "http", "-1", "65536", "80 "}) {
      auto started = HostServer::Start({.transport = transport, .contract = contract}, {});
      EXPECT_FALSE(started.ok()) << contract;
      EXPECT_EQ(started.err.message(), std::string("contract is not a port: ") + contract);
    }
  }
}

// A host starts LxUpdater; the child must not keep the host's address alive once the host stops.
TEST(HostServerTest, ProgramsStartedByTheHostDoNotInheritItsSockets) {
  // Port 0 lets the system choose, so the number to connect to comes from contract().
  auto started = HostServer::Start({.transport = Transport::kTcp, .contract = "0"}, {});
  ASSERT_TRUE(started.ok()) << started.err.message();
  const int port = std::stoi(started.value->contract());
  // Only tests whether something accepts connections on the port; it sends nothing and closes at
  // once.
  auto connect_v4 = [port] {
    const int fd = testing::OpenTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    testing::CloseSocket(fd);
    return connected;
  };
  // Shows that the probe works while the server listens, so that its failure after Stop means
  // something.
  ASSERT_TRUE(connect_v4());
  // A program that stays a while and inherits what is inheritable, as LxUpdater started by a
  // host does. (The command interpreter waits for commands on its standard input, which the
  // test holds open.)
#ifdef _WIN32
  const char* comspec = std::getenv("ComSpec");
  lxu::testing::Program child(comspec != nullptr ? comspec : "C:\\Windows\\System32\\cmd.exe", {});
#else
  lxu::testing::Program child("/bin/sleep", {"10"});
#endif
  ASSERT_TRUE(child.started());
  // The child must still be running here. If it held a copy of the listening socket, the port
  // would go on accepting connections after the host closed its own.
  started.value->Stop();
  EXPECT_FALSE(connect_v4()) << "the child kept the listening socket";
}

// The first server lives until the end of each round, so the second one asks for a port that is
// really taken.
TEST(HostServerTest, PortInUse) {
  for (Transport transport : {Transport::kTcp, Transport::kGrpc}) {
    auto first = HostServer::Start({.transport = transport, .contract = "0"}, {});
    ASSERT_TRUE(first.ok()) << first.err.message();
    auto second =
        HostServer::Start({.transport = transport, .contract = first.value->contract()}, {});
    EXPECT_FALSE(second.ok());
  }
}

}  // namespace
}  // namespace lxu::host
