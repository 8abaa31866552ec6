// Runs the built lxupdater as a person would: command-line errors and help, then a real start that
// logs to standard output and to the log file below the user's configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/host_server.h"
#include "platform/system_paths.h"
#include "support/child_process.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "utils/directory_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::ChildOutput;
using testing::ChildProcess;
using testing::ChildStream;

// A started lxupdater with pipes on its standard streams (or, `out`, a standard output whose
// reading end is already closed); killed and reaped on destruction. The mask makes the expected
// modes of the folders it creates independent of the test runner's.
ChildProcess Start(const std::vector<std::string>& args, ChildStream out = ChildStream::kPipe) {
  return ChildProcess(LXUPDATER_EXE, args, {.out = out, .umask = 022});
}

// Standard error until it ends or `limit` passes.
std::string Stderr(ChildProcess& child, std::chrono::milliseconds limit) {
  child.ReadToEnd(ChildOutput::kStderr, limit);
  return child.text(ChildOutput::kStderr);
}

std::string FirstStdoutLine(ChildProcess& child, std::chrono::milliseconds limit) {
  child.ReadUntil(
      ChildOutput::kStdout, [](const std::string& t) { return t.find('\n') != std::string::npos; },
      limit);
  const std::string& text = child.text(ChildOutput::kStdout);
  return text.substr(0, text.find('\n'));
}

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

TEST(LxupdaterTest, HelpListsAllOptionsAndExitsZero) {
  for (const char* help : {"-h", "--help"}) {
    ChildProcess child = Start({help});
    ASSERT_TRUE(child.started()) << child.start_error();
    const std::string err = Stderr(child, 5000ms);
    EXPECT_EQ(child.Wait(5000ms), 0) << help;
    for (const char* option :
         {"-product string", "-url string", "-save-count int", "-startup string",
          "-ipc-protocol int", "-ipc-contract string", "-version string", "-mac string",
          "-handle int", "-scheme string", "-proxy-dns string", "-user string", "-pwd string",
          "-app-store int", "-skip-version string", "-ca-file string", "产品", "跳过此版本", "IPC Contract"}) {
      EXPECT_NE(err.find(option), std::string::npos) << option << " missing in:\n" << err;
    }
  }
}

TEST(LxupdaterTest, BadCommandLineExitsTwoNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-save-count", "9223372036854775808"}, "-save-count: value out of range"},
      {{"-product"}, "flag needs an argument: -product"},
  };
  for (const auto& c : cases) {
    ChildProcess child = Start(c.args);
    ASSERT_TRUE(child.started()) << child.start_error();
    const std::string err = Stderr(child, 5000ms);
    EXPECT_EQ(child.Wait(5000ms), 2);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("-skip-version string"), std::string::npos) << "no usage listing:\n" << err;
  }
}

// A product name of this test's own, whose log folder below the real configuration folder (the
// program finds the home in the user database, not in HOME) is removed afterwards.
class LoggingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto home = platform::HomeDirectory();
    ASSERT_TRUE(home.ok()) << home.err.ToString();
    std::random_device random;
    product_ = "lxupdater-test-" + std::to_string(ProcessId()) + "-" + std::to_string(random());
    product_dir_ = (fs::path(directory_wrapper::AppDataPathForHome(home.value)) / product_).string();
    log_path_ = (fs::path(product_dir_) / "logs" / "update.log").string();
  }
  void TearDown() override {
    std::error_code ec;
    if (!product_dir_.empty()) fs::remove_all(product_dir_, ec);
  }
  static std::uint32_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The first line of the log file, once there.
  std::string FirstFileLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::string text = testing::ReadFile(log_path_);
      if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
      if (Clock::now() > deadline) return "";
      std::this_thread::sleep_for(20ms);
    }
  }
  static void ExpectUpdateStart(const std::string& line) {
    ASSERT_FALSE(line.empty());
    const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    ASSERT_EQ(record.size(), 3u) << line;
    auto it = record.begin();
    EXPECT_EQ(it.key(), "time");
    EXPECT_EQ((++it).key(), "level");
    EXPECT_EQ(it.value(), "INFO");
    EXPECT_EQ((++it).key(), "msg");
    EXPECT_EQ(it.value(), "update start");
  }

  std::string product_;
  std::string product_dir_;
  std::string log_path_;
};

TEST_F(LoggingRun, LogsUpdateStartToStdoutAndFileAndIdlesDrainingStdin) {
  ChildProcess child = Start({"-product", product_});
  ASSERT_TRUE(child.started()) << child.start_error();
  const std::string out_line = FirstStdoutLine(child, 5000ms);
  ExpectUpdateStart(out_line);
  const std::string file_line = FirstFileLine(5000ms);
  EXPECT_EQ(file_line, out_line);
#ifndef _WIN32
  // Permission bits exist on POSIX only; on Windows the profile folder's access list keeps the
  // log private.
  EXPECT_EQ(Mode(log_path_), 0600u);
  EXPECT_EQ(Mode(product_dir_), 0755u);
  EXPECT_EQ(Mode(product_dir_ + "/logs"), 0755u);
#endif

  // Four times a pipe's capacity: taken only because the idle loop keeps reading.
  EXPECT_TRUE(child.Write(std::string(1 << 20, 'z'), 10000ms));
  EXPECT_TRUE(child.Running());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.Running());
}

// The proxy password reaches the proxy, from -pwd in any form or from the environment, and is
// gone from the command line that other users can read by the time the first request goes out.
TEST_F(LoggingRun, ProxyPasswordIsUsedAndHiddenFromTheCommandLine) {
  struct Case {
    std::vector<std::string> pwd;  // the password's arguments
    std::vector<std::string> env;  // the child's extra environment
    const char* authorization;     // Base64 of "u:<the password that counts>"
  };
  const Case cases[] = {
      {{"-pwd", "line-s3cret"}, {}, "dTpsaW5lLXMzY3JldA=="},
      {{"-pwd=line-s3cret"}, {}, "dTpsaW5lLXMzY3JldA=="},
      {{"--pwd", "line-s3cret"}, {}, "dTpsaW5lLXMzY3JldA=="},
      {{}, {"LXU_PROXY_PASSWORD=env-s3cret"}, "dTplbnYtczNjcmV0"},
      {{"-pwd", "line-s3cret"}, {"LXU_PROXY_PASSWORD=env-s3cret"}, "dTpsaW5lLXMzY3JldA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pwd) + ::testing::PrintToString(c.env));
    std::mutex mu;
    std::string connect;
    // A proxy that keeps the first request head and refuses the tunnel.
    testing::RawServer proxy([&](int fd, const std::atomic<bool>& stopping) {
      const std::string head = testing::ReadRequestHead(fd, stopping);
      {
        std::lock_guard lock(mu);
        if (connect.empty()) connect = head;
      }
      testing::SendAll(fd,
                       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    });
    // The installed version comes from a host; without -startup it is asked nothing else.
    auto host = host::HostServer::Start({host::Transport::kTcp, "0"}, {});
    ASSERT_TRUE(host.ok()) << host.err.ToString();
    testing::TempDir temp;
    std::vector<std::string> args = {"-product",      product_,
                                     "-url",          "https://127.0.0.1:9/update",
                                     "-ipc-contract", host.value->contract(),
                                     "-scheme",       "http",
                                     "-proxy-dns",    "127.0.0.1:" + std::to_string(proxy.port()),
                                     "-user",         "u"};
    args.insert(args.end(), c.pwd.begin(), c.pwd.end());
    std::vector<std::string> env = c.env;
    env.push_back("TMPDIR=" + temp.str());
    env.push_back("TMP=" + temp.str());
    env.push_back("TEMP=" + temp.str());
    ChildProcess child(LXUPDATER_EXE, args, {.environment = env, .out = ChildStream::kNull});
    ASSERT_TRUE(child.started()) << child.start_error();

    std::string head;
    for (const auto deadline = Clock::now() + 10000ms; Clock::now() < deadline;) {
      {
        std::lock_guard lock(mu);
        head = connect;
      }
      if (!head.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(head.starts_with("CONNECT 127.0.0.1:9 ")) << head;
    EXPECT_NE(head.find(std::string("\r\nProxy-Authorization: Basic ") + c.authorization + "\r\n"),
              std::string::npos)
        << head;
#ifdef __linux__
    // What every local user can read. The settings were filled before the request went out.
    std::string cmdline = testing::ReadFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(std::string("-product") + '\0' + product_ + '\0'), std::string::npos)
        << "the other arguments stay as they were";
#endif
    child.Kill();
    child.Wait(5000ms);
  }
}

TEST_F(LoggingRun, RecordsReachTheFileWhenStdoutIsABrokenPipe) {
  // POSIX raises SIGPIPE on such a write, Windows fails it: neither may end the process.
  ChildProcess child = Start({"-product", product_}, ChildStream::kBrokenPipe);
  ASSERT_TRUE(child.started()) << child.start_error();
  ExpectUpdateStart(FirstFileLine(5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child.Running()) << "ended by the broken pipe";
}

TEST_F(LoggingRun, HostThatDoesNotAnswerEndsTheProcessWithStatusZero) {
  testing::TempDir dir;
  ChildProcess child = Start({"-product", product_, "-startup", "1", "-ipc-protocol", "1",
                              "-ipc-contract", dir / "no-host.sock"});
  ASSERT_TRUE(child.started()) << child.start_error();
  EXPECT_EQ(child.Wait(5000ms), 0);
  const std::string log = testing::ReadFile(log_path_);
  EXPECT_NE(log.find("\"msg\":\"keep alive execute.\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"keep alive fail\"}\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("update stop"), std::string::npos) << log;
}

TEST_F(LoggingRun, UnsupportedProtocolIsLoggedEverySecondAndTheProcessStays) {
  ChildProcess child = Start({"-product", product_, "-startup", "1", "-ipc-protocol", "7"},
                             ChildStream::kBrokenPipe);
  ASSERT_TRUE(child.started()) << child.start_error();
  const auto deadline = Clock::now() + 5000ms;
  const std::string message = "\"msg\":\"new ipc client error: IPC protocol is not supported\"";
  std::string log;
  auto count = [&] {
    std::size_t n = 0;
    for (auto at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    return n;
  };
  while (Clock::now() < deadline) {
    log = testing::ReadFile(log_path_);
    if (count() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(count(), 2u) << log;
  EXPECT_TRUE(child.Running());
}

}  // namespace
}  // namespace lxu
