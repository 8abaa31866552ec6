/*
 * Tests the command line at two levels: the parser is called directly for values, defaults and
 * error texts, and the built program is started as a child process to check its output, its
 * answers and its exit status.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <set>
#include <vector>

#include "server/child_process.h"
#include "server/server_command_line.h"
#include "support/temp_dir.h"

namespace lxu::server {
namespace {
using lxu::server::testing::ChildProcess;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// Puts a program name in front, because the parser starts reading at index 1. The vector is passed
// by value, so the insertion leaves the caller's list as it was.
Result<ServerCommandLine> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "lxu-server");
  return ParseServerCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(ServerCommandLine, ReadsOptions) {
  // Mixes both spellings of an option, and uses port 0 to cover the lower limit.
  auto line = Parse({"--root", "/srv", "--port=0", "--host", "::1", "--query-path", "/q",
                     "--timestamp-window", "60", "--max-client-connections=3"});
  ASSERT_TRUE(line.ok()) << line.err.ToString();
  EXPECT_EQ(line.value.config.root, "/srv");
  EXPECT_EQ(line.value.config.port, 0);
  EXPECT_EQ(line.value.config.host, "::1");
  EXPECT_EQ(line.value.config.query_path, "/q");
  EXPECT_TRUE(line.value.config.sign_key.empty());
  EXPECT_EQ(line.value.config.timestamp_window, std::chrono::seconds(60));
  EXPECT_EQ(line.value.config.max_client_connections, 3);

  // With only the required option given, the values checked here are the defaults that the usage
  // text promises.
  auto defaults = Parse({"--root=/srv"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value.config.host, "127.0.0.1");
  EXPECT_EQ(defaults.value.config.port, 8080);
  EXPECT_EQ(defaults.value.config.query_path, "/update");
  EXPECT_EQ(defaults.value.config.timestamp_window, std::chrono::minutes(5));
  EXPECT_EQ(defaults.value.config.max_client_connections, 16);
  EXPECT_TRUE(Parse({"--help"}).value.help);

  // Each entry has a single fault and the full message it must give. The numbers sit just outside
  // their limits, such as 65536 and 86401, or are not whole numbers, such as "80x".
  const std::vector<std::pair<std::vector<const char*>, std::string>> bad = {
      {{}, "missing option --root"},
      {{"--root", "/srv", "--port", "65536"},
       "option --port needs a number from 0 to 65535: 65536"},
      {{"--root", "/srv", "--port", "80x"}, "option --port needs a number from 0 to 65535: 80x"},
      {{"--root", "/srv", "--query-path", "update"},
       "option --query-path must start with /: update"},
      {{"--root", "/srv", "--timestamp-window", "0"},
       "option --timestamp-window needs a number from 1 to 86400: 0"},
      {{"--root", "/srv", "--timestamp-window=86401"},
       "option --timestamp-window needs a number from 1 to 86400: 86401"},
      {{"--root", "/srv", "--max-client-connections", "0"},
       "option --max-client-connections needs a number from 1 to 10000: 0"},
      {{"--root", "/srv", "--max-client-connections", "many"},
       "option --max-client-connections needs a number from 1 to 10000: many"},
      {{"--root"}, "option --root needs a value"},
      {{"--key", "x"}, "unknown option --key"},
  };
  for (const auto& [args, message] : bad) {
    auto parsed = Parse(args);
    EXPECT_FALSE(parsed.ok()) << message;
    EXPECT_EQ(parsed.err.message(), message);
  }
}

// The built program: picks a free port and prints it, logs each request, stops on SIGTERM.
TEST(ServerCommand, PrintsItsPortLogsRequestsAndStops) {
  // Declared before the child, so it is destroyed after it and the served folder outlives the
  // child object.
  TempDir dir;
  WriteFile(dir / "root/demo/packages/a.zip", "package bytes");
  auto child = ChildProcess::Start({LXU_SERVER_COMMAND, "--root", dir / "root", "--port", "0"},
                                   dir / "stderr.txt", true);
  ASSERT_TRUE(child.ok()) << child.err.ToString();
  auto& server = *child.value;
  // Waiting for this line also keeps the client from connecting before the server listens.
  const auto first = server.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->starts_with("listening on http://127.0.0.1:")) << *first;
  // The last colon is the one before the port; the scheme holds an earlier one.
  const int port = std::stoi(first->substr(first->rfind(':') + 1));
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto package = client.Get("/demo/packages/a.zip");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "package bytes");
  // The signature is checked before the timestamp. Either refusal text, "bad signature" or "bad
  // timestamp", is 14 bytes with its newline, which is the size expected in the log below.
  auto query = client.Get(
      "/update?appName=demo&version=1&timestamp=1&sign=00000000000000000000000000000000");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 403);

  // Each line is written once its answer has gone out, on the worker that served it, so the two
  // may come in either order.
  std::multiset<std::string> lines;
  // A line that does not come in time becomes an empty string, so the comparison fails and shows
  // what did arrive.
  for (int i = 0; i < 2; ++i) lines.insert(server.ReadLine(std::chrono::seconds(5)).value_or(""));
  EXPECT_EQ(lines, (std::multiset<std::string>{"127.0.0.1 GET /demo/packages/a.zip 200 13",
                                               "127.0.0.1 GET /update 403 14"}));
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(5)), 0);
}

TEST(ServerCommand, BadCommandLineExitsWithTwo) {
  TempDir dir;
  // The port is valid, so the missing root is the only fault.
  auto child = ChildProcess::Start({LXU_SERVER_COMMAND, "--port", "1"}, dir / "stderr.txt", true);
  ASSERT_TRUE(child.ok());
  // Polls for up to 5 seconds, 500 times 10 milliseconds, and goes on as soon as there is an exit
  // status.
  for (int i = 0; i < 500 && !child.value->ExitStatus(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(child.value->ExitStatus(), 2);
  // Read after the wait for the exit, when the message has been written.
  EXPECT_NE(lxu::testing::ReadFile(dir / "stderr.txt").find("missing option --root"),
            std::string::npos);
}

}  // namespace
}  // namespace lxu::server
