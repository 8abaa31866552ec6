/*
 * Tests the server's command line at two levels. The ServerCommandLine tests call the parser
 * directly and compare settings and exact error messages. The ServerCommand tests start the built
 * program as a child process, read its port from the first output line, talk to it over HTTP and
 * check its log, its exit status and that no request key appears in its output. The program is
 * started with port 0, so that runs do not compete for a fixed port.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "publish/publisher.h"
#include "server/child_process.h"
#include "server/server_command_line.h"
#include "support/temp_dir.h"
#include "update/update_http.h"

namespace lxu::server {
namespace {
using lxu::server::testing::ChildProcess;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// A request key other than the build's, as a publisher would stamp into lxupdater.
constexpr char kStampedKey[] = "Pub-Key_007";

// Puts a program name in front, because the parser begins at argv[1]; without it the first option
// would be skipped. The list has no closing null pointer, and the parser needs none, as it goes by
// argc.
Result<ServerCommandLine> Parse(std::vector<const char*> args,
                                const char* key_from_environment = nullptr) {
  args.insert(args.begin(), "lxu-server");
  return ParseServerCommandLine(static_cast<int>(args.size()), args.data(), key_from_environment);
}

TEST(ServerCommandLine, ReadsOptions) {
  // Mixes "--name value" with "--name=value" in one line, so that both forms have to leave the
  // position right for the option that follows.
  auto line = Parse({"--root", "/srv", "--port=0", "--host", "::1", "--query-path", "/q",
                     "--timestamp-window", "60", "--max-client-connections=3"});
  ASSERT_TRUE(line.ok()) << line.err.ToString();
  EXPECT_EQ(line.value.config.root, "/srv");
  EXPECT_EQ(line.value.config.port, 0);
  EXPECT_EQ(line.value.config.host, "::1");
  EXPECT_EQ(line.value.config.query_path, "/q");
  // No key was given, and the parser leaves it empty instead of filling in the build's.
  EXPECT_TRUE(line.value.config.sign_key.empty());
  EXPECT_EQ(line.value.config.timestamp_window, std::chrono::seconds(60));
  EXPECT_EQ(line.value.config.max_client_connections, 3);

  // With just the root given, the rest has to come from the defaults: the port from the parser,
  // the others from ServerConfig.
  auto defaults = Parse({"--root=/srv"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value.config.host, "127.0.0.1");
  EXPECT_EQ(defaults.value.config.port, 8080);
  EXPECT_EQ(defaults.value.config.query_path, "/update");
  EXPECT_EQ(defaults.value.config.timestamp_window, std::chrono::minutes(5));
  EXPECT_EQ(defaults.value.config.max_client_connections, 16);
  EXPECT_TRUE(Parse({"--help"}).value.help);

  // Numbers lie just outside their range where possible: 65536, 0 and 86401. The keys have 10 and
  // 12 characters for the length error, and exactly 11 with a space or a DEL for the character
  // error, so that each row can fail for one reason only. The DEL literal is split in two because
  // "\x7f007" would be read as one long hexadecimal escape.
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
      {{"--root", "/srv", "--request-kye=Pub-Key_007"}, "unknown option --request-kye"},
      {{"--root", "/srv", "--request-key", "Pub-Key_07"},
       "option --request-key: the request key must be 11 characters long"},
      {{"--root", "/srv", "--request-key=Pub-Key_0077"},
       "option --request-key: the request key must be 11 characters long"},
      {{"--root", "/srv", "--request-key", "Pub Key_007"},
       "option --request-key: the request key must be printable ASCII characters"},
      {{"--root", "/srv", "--request-key",
        "Pub-Key\x7f"
        "007"},
       "option --request-key: the request key must be printable ASCII characters"},
      {{"--root", "/srv", "--request-key="},
       "option --request-key: the request key must be 11 characters long"},
      {{"--root", "/srv", "--request-key"}, "option --request-key needs a value"},
  };
  for (const auto& [args, message] : bad) {
    auto parsed = Parse(args);
    // An expectation, so one wrong row does not hide the rows after it. The whole message is
    // compared, which also shows that the mistyped --request-kye does not repeat its value.
    EXPECT_FALSE(parsed.ok()) << message;
    EXPECT_EQ(parsed.err.message(), message);
  }
}

// The request key: the option, else the environment, else none (the build's, in main); checked
// like the stamp's, and never repeated in an error.
TEST(ServerCommandLine, ReadsTheRequestKey) {
  // `environment` is null for a variable that is not set, and `key` is the sign_key expected in
  // the configuration, empty when neither source gives one.
  struct Case {
    std::vector<const char*> args;
    const char* environment;
    std::string key;
  };
  // The punctuation key is 11 characters long as well, so it shows that signs such as quotes, "%"
  // and "&" pass the check.
  const std::vector<Case> good = {
      {{"--request-key", kStampedKey}, nullptr, kStampedKey},
      {{"--request-key=~!x{|}\"#$%&"}, nullptr, "~!x{|}\"#$%&"},
      {{}, kStampedKey, kStampedKey},
      {{"--request-key", kStampedKey}, "Other-Key-1", kStampedKey},
      // The option wins, so a bad variable beside it is not looked at.
      {{"--request-key", kStampedKey}, "bad", kStampedKey},
      {{}, "", ""},
      {{}, nullptr, ""},
  };
  for (const auto& [args, environment, key] : good) {
    // The required --root goes in front, so that the rows list just what concerns the key.
    std::vector<const char*> line = {"--root", "/srv"};
    line.insert(line.end(), args.begin(), args.end());
    auto parsed = Parse(line, environment);
    ASSERT_TRUE(parsed.ok()) << parsed.err.ToString();
    // The null pointer is replaced before printing, since streaming a null character pointer is
    // undefined.
    EXPECT_EQ(parsed.value.config.sign_key, key) << (environment ? environment : "(no variable)");
  }

  // The last key is 11 bytes long but 10 characters, because the accented letter takes two bytes
  // in UTF-8. It gets the character error and not the length error, so the length is counted in
  // bytes.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"Pub-Key_0077", "LXU_REQUEST_KEY: the request key must be 11 characters long"},
      {"Pub-Key\t007", "LXU_REQUEST_KEY: the request key must be printable ASCII characters"},
      {"Pub-Key\xc3\xa9"
       "_0",
       "LXU_REQUEST_KEY: the request key must be printable ASCII characters"},
  };
  for (const auto& [environment, message] : bad) {
    auto parsed = Parse({"--root", "/srv"}, environment);
    EXPECT_FALSE(parsed.ok()) << message;
    EXPECT_EQ(parsed.err.message(), message);
  }
}

// The built program: picks a free port and prints it, logs each request, stops on SIGTERM.
TEST(ServerCommand, PrintsItsPortLogsRequestsAndStops) {
  TempDir dir;
  WriteFile(dir / "root/demo/packages/a.zip", "package bytes");
  auto child = ChildProcess::Start({LXU_SERVER_COMMAND, "--root", dir / "root", "--port", "0"},
                                   dir / "stderr.txt", true);
  ASSERT_TRUE(child.ok()) << child.err.ToString();
  auto& server = *child.value;
  // main prints this line after Start has succeeded, so once it is read the port accepts
  // connections and no further waiting is needed.
  const auto first = server.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->starts_with("listening on http://127.0.0.1:")) << *first;
  const int port = std::stoi(first->substr(first->rfind(':') + 1));
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto package = client.Get("/demo/packages/a.zip");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "package bytes");
  // A timestamp of 1 is one millisecond after the epoch, far outside the default window of 300
  // seconds, so this query is refused whatever its signature.
  auto query = client.Get(
      "/update?appName=demo&version=1&timestamp=1&sign=00000000000000000000000000000000");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 403);

  // Each line is written once its answer has gone out, on the worker that served it, so the two
  // may come in either order.
  std::multiset<std::string> lines;
  // A line that does not come in time enters the set as an empty text, so the comparison below
  // fails and shows what was missing. "package bytes" is 13 bytes long, the number that ends its
  // log line. The query's parameters are not part of the logged path.
  for (int i = 0; i < 2; ++i) lines.insert(server.ReadLine(std::chrono::seconds(5)).value_or(""));
  EXPECT_EQ(lines, (std::multiset<std::string>{"127.0.0.1 GET /demo/packages/a.zip 200 13",
                                               "127.0.0.1 GET /update 403 14"}));
  // The signal is taken by the sigwait in main, which stops the server and returns 0. A process
  // killed by the signal would not have ended with that status.
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(5)), 0);
}

// The built program with a request key of its own: it answers a query signed with that key, the
// way the updater signs it, and refuses one signed with the build's key; without one given, the
// other way round. The key shows in none of its output.
TEST(ServerCommand, ChecksQueriesWithTheGivenRequestKey) {
  // If the build used the same key, the accepted and the refused query would be identical and the
  // cases below would prove nothing.
  ASSERT_NE(BuiltInRequestKey(), kStampedKey);
  TempDir dir;
  WriteFile(dir / "release/app.bin", "application");
  // Nothing is downloaded through the manifest here, so the base URL need not lead anywhere.
  auto published = publish::Publish({.product = "demo",
                                     .version = "1.0.0.1",
                                     .release_dir = dir / "release",
                                     .out_dir = dir / "root",
                                     .base_url = "http://127.0.0.1:1",
                                     .min_version = ""});
  ASSERT_TRUE(published.ok()) << published.err.ToString();
  const std::string manifest = lxu::testing::ReadFile(dir / "root/demo/1.0.0.1/manifest.json");
  ASSERT_FALSE(manifest.empty());

  const std::string built_in(BuiltInRequestKey());
  // One run of the program: what it is given, the key whose queries it has to answer, and a key
  // whose queries it has to refuse.
  struct Case {
    std::vector<std::string> args;
    std::string environment;  // LXU_REQUEST_KEY, empty: not given
    std::string accepted;
    std::string refused;
  };
  // The option in both its forms, the environment alone, the option over a valid key in the
  // environment, and neither. In the fourth row the environment's key is the refused one, which
  // proves that the option replaces it and that the two are not both accepted.
  const std::vector<Case> cases = {
      {{"--request-key", kStampedKey}, "", kStampedKey, built_in},
      {{"--request-key=" + std::string(kStampedKey)}, "", kStampedKey, built_in},
      {{}, kStampedKey, kStampedKey, built_in},
      {{"--request-key", kStampedKey}, "Other-Key-1", kStampedKey, "Other-Key-1"},
      {{}, "", built_in, kStampedKey},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    std::vector<std::string> argv = {LXU_SERVER_COMMAND, "--root", dir / "root", "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string errors = dir / ("stderr" + std::to_string(i) + ".txt");
    // The variable is passed in each case, also when empty, which the parser treats as not given.
    auto child = ChildProcess::Start(argv, errors, true, {{"LXU_REQUEST_KEY", c.environment}});
    ASSERT_TRUE(child.ok()) << child.err.ToString();
    auto& server = *child.value;
    const auto first = server.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(first.has_value()) << lxu::testing::ReadFile(errors);
    ASSERT_TRUE(first->starts_with("listening on http://127.0.0.1:")) << *first;
    const int port = std::stoi(first->substr(first->rfind(':') + 1));

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    // The current time in milliseconds, the unit the server expects, so that the timestamp lies
    // inside the window and cannot be the cause of a refusal.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The accepted and the refused query differ in nothing but the key they are signed with, so
    // the 403 can come only from the signature.
    const std::string good =
        buildRequestUrlWith("/update", "demo", "", "1.0.0.0", c.accepted, now.count());
    const std::string bad =
        buildRequestUrlWith("/update", "demo", "", "1.0.0.0", c.refused, now.count());
    auto answer = client.Get(good);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << good;
    // The body has to be the published manifest itself, byte for byte.
    EXPECT_EQ(answer->body, manifest);
    auto refusal = client.Get(bad);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403) << bad;

    // Gathers all the program has written: the first line, one log line for each of the two
    // requests, and standard error. The last is read after Stop, when nothing more can be added to
    // it.
    std::string output = *first + "\n";
    for (int line = 0; line < 2; ++line)
      output += server.ReadLine(std::chrono::seconds(5)).value_or("") + "\n";
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(5)), 0);
    output += lxu::testing::ReadFile(errors);
    // Shows that the log lines were really captured; the search for keys below would also succeed
    // on empty output.
    EXPECT_NE(output.find("GET /update 200"), std::string::npos) << output;
    EXPECT_NE(output.find("GET /update 403"), std::string::npos) << output;
    // The build's key is listed separately because in the fourth case it is neither the accepted
    // nor the refused one.
    for (const std::string& key : {c.accepted, c.refused, built_in}) {
      EXPECT_EQ(output.find(key), std::string::npos) << output;
    }
  }
}

// A bad request key, from the option or the environment, ends the program before it serves, with
// one line that names where the key came from but not the key.
TEST(ServerCommand, BadRequestKeyExitsWithTwo) {
  // The key has 13 characters, so it fails the length check. It comes once from the option and
  // once from the variable.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--request-key", "Secret-Key-99"}, ""},
      {{}, "Secret-Key-99"},
  };
  for (const auto& [args, environment] : cases) {
    // The root is given and exists, so the key is the one thing that can end the program.
    TempDir dir;
    std::vector<std::string> argv = {LXU_SERVER_COMMAND, "--root", dir.path().string(), "--port",
                                     "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child =
        ChildProcess::Start(argv, dir / "stderr.txt", true, {{"LXU_REQUEST_KEY", environment}});
    ASSERT_TRUE(child.ok());
    // Polls for the exit for at most 500 times 10 ms, about 5 seconds. A program that wrongly went
    // on serving would have no exit status then, and the comparison with 2 would fail.
    for (int i = 0; i < 500 && !child.value->ExitStatus(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(child.value->ExitStatus(), 2);
    const std::string errors = lxu::testing::ReadFile(dir / "stderr.txt");
    const std::string where = args.empty() ? "LXU_REQUEST_KEY" : "option --request-key";
    // main writes the error, an empty line and the usage text, so the first line alone is
    // compared. The length in the message also shows that the check ran and not some other error.
    EXPECT_EQ(errors.substr(0, errors.find('\n')),
              "lxu-server: " + where + ": the request key must be 11 characters long")
        << errors;
    // Searches for the beginning of the key, so that a shortened copy would be found too.
    EXPECT_EQ(errors.find("Secret"), std::string::npos) << errors;
    // No line on standard output means that the program ended before it announced an address.
    EXPECT_FALSE(child.value->ReadLine(std::chrono::seconds(5)).has_value());
  }
}

// The port is valid and the root is missing, so the error is found after all options have been
// read. Exit status 2 tells a bad command line from a server that could not start, for which main
// returns 1.
TEST(ServerCommand, BadCommandLineExitsWithTwo) {
  TempDir dir;
  auto child = ChildProcess::Start({LXU_SERVER_COMMAND, "--port", "1"}, dir / "stderr.txt", true);
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 500 && !child.value->ExitStatus(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(child.value->ExitStatus(), 2);
  EXPECT_NE(lxu::testing::ReadFile(dir / "stderr.txt").find("missing option --root"),
            std::string::npos);
}

}  // namespace
}  // namespace lxu::server
