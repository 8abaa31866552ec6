// Runs the lxu-host program and talks to it the way LxUpdater does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/program_for_test.h"
#include "infrastructure/ipc/communication.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Program;
using testing::TempDir;

// LXU_BINARY_DIR comes from the build, so the tests run the program from that build tree.
const std::string kProgram = std::string(LXU_BINARY_DIR) + "/tools/host/lxu-host";

TEST(LxuHostProgramTest, HelpExplainsTheContract) {
  Program help(kProgram, {"--help"});
  // The wait is for a word of the help text; the exit status is read afterwards.
  EXPECT_TRUE(help.WaitFor("Completed"));
  EXPECT_EQ(help.Wait(), 0);
  for (const char* text :
       {"-ipc-protocol", "-ipc-contract", "-startup", "KeepAlive", "GetVersion", "CanUpdate",
        "StoreUpdate", "Progress", "--transport", "--answer", "--delay"}) {
    EXPECT_THAT(help.output(), HasSubstr(text));
  }
  Program bad(kProgram, {"--colour", "blue"});
  // An unknown option ends the program with status 2, apart from the 0 of a normal end.
  EXPECT_EQ(bad.Wait(), 2);
}

// Waits for the line in which the host names its transport and contract; the contract, or ""
// when the line does not come.
std::string PrintedContract(Program& host, int protocol) {
  // The protocol number is part of the marker, so a host that came up on another transport does
  // not match.
  const std::string marker = "-ipc-protocol " + std::to_string(protocol) + " -ipc-contract ";
  if (!host.WaitFor(marker)) return "";
  // The loop below sees newly collected text only through this reference; a copy would never
  // change.
  const std::string& out = host.output();
  const auto begin = out.find(marker) + marker.size();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The marker can arrive before the rest of its line. Without waiting for the newline, port 41234
  // could be read as 412.
  while (out.find('\n', begin) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    host.Collect(20ms);
  }
  const auto end = out.find('\n', begin);
  return end == std::string::npos ? "" : out.substr(begin, end - begin);
}

// Over the Unix socket transport, or over TCP on a port the host picks.
void AnswersAndShowsProgress(bool unix_socket) {
  TempDir dir;
  const std::string path = dir / "host.sock";
  // No contract is passed for TCP, so the port is known only from the line the host prints.
  std::vector<std::string> args = {"--transport", "tcp"};
  if (unix_socket) args = {"--transport", "unix", "--contract", path};
  args.insert(args.end(), {"--version", "9.8.7.6", "--answer", "skip"});
  Program host(kProgram, args);
  const int protocol = unix_socket ? 1 : 0;
  const IpcEndpoint endpoint{.protocol = protocol, .contract = PrintedContract(host, protocol)};
  ASSERT_FALSE(endpoint.contract.empty()) << host.output();
  if (unix_socket) {
    ASSERT_EQ(endpoint.contract, path) << host.output();
  }

  testing::CaptureLog log;
  // Each call gets a new client, as the host closes a connection after one answer.
  EXPECT_TRUE(NewClient(endpoint).value->KeepAlive().ok());
  EXPECT_EQ(NewClient(endpoint).value->GetVersion().value, "9.8.7.6");
  // force is true and the answer is still Skip: it comes from --answer, not from the request.
  EXPECT_EQ(NewClient(endpoint).value->CanUpdateNotify(true, "9.9.0.0").value, UpdateOption::Skip);
  for (const char* file : {"/opt/host/a", "/opt/host/b"}) {
    // Begin does not raise the count and End does, so with two files the first prints 0/2 and then
    // 1/2, and the second 1/2 and then 2/2.
    NewClient(endpoint).value->ProgressNotify(
        {.FileName = file, .State = ProgressState::Begin, .Total = 2});
    NewClient(endpoint).value->ProgressNotify(
        {.FileName = file, .State = ProgressState::End, .Total = 2});
  }
  NewClient(endpoint).value->CompletedNotify();

  // Standard output is a pipe here, so progress comes as plain lines.
  ASSERT_TRUE(host.WaitFor("update completed (2 files placed)\n")) << host.output();
  for (const char* line :
       {"keep-alive: supervised by LxUpdater\n", "get version: 9.8.7.6\n",
        "can update: version 9.9.0.0, force true; answering skip\n",
        "progress: placing 0/2 /opt/host/a\n", "progress: placed 1/2 /opt/host/a\n",
        "progress: placing 1/2 /opt/host/b\n", "progress: placed 2/2 /opt/host/b\n"}) {
    EXPECT_THAT(host.output(), HasSubstr(line));
  }

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0);
  // Ending on a signal must still go through the cleanup that removes the socket file.
  if (unix_socket) {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A delayed answer ends early when the host stops.
void StopsCleanlyDuringADelayedAnswer(bool unix_socket) {
  TempDir dir;
  const std::string path = dir / "host.sock";
  // The delay of 60 seconds is far above the 3 seconds allowed below, so the host can pass only by
  // cutting it short. The options are written with "=" here, where the other test passes name and
  // value as separate arguments.
  Program host(kProgram, unix_socket ? std::vector<std::string>{"--transport=unix",
                                                                "--contract=" + path, "--delay=60"}
                                     : std::vector<std::string>{"--transport=tcp", "--delay=60"});
  const int protocol = unix_socket ? 1 : 0;
  const IpcEndpoint endpoint{.protocol = protocol, .contract = PrintedContract(host, protocol)};
  ASSERT_FALSE(endpoint.contract.empty()) << host.output();
  if (unix_socket) {
    ASSERT_EQ(endpoint.contract, path) << host.output();
  }
  testing::CaptureLog log;
  // CanUpdateNotify blocks until the host answers, so it needs a thread of its own while this one
  // sends the signal.
  auto pending = std::async(std::launch::async, [&] {
    return NewClient(endpoint).value->CanUpdateNotify(false, "2.0.0.0");
  });
  // The signal must not go out before the host has begun the delay, or the test would stop an idle
  // host.
  ASSERT_TRUE(host.WaitFor("answering now in 60s")) << host.output();
  const auto start = std::chrono::steady_clock::now();
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // get() would block without limit, so the bounded wait comes first.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  Result<UpdateOption> answer = pending.get();
  // Either the skip got out before the connection closed, or the caller saw it closed.
  EXPECT_EQ(answer.value, UpdateOption::Skip);
}

TEST(LxuHostProgramTest, AnswersAndShowsProgress) {
  // Only the Unix variants depend on this check; the TCP variants run everywhere.
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  AnswersAndShowsProgress(/*unix_socket=*/true);
}

TEST(LxuHostProgramTest, AnswersAndShowsProgressOverTcp) {
  AnswersAndShowsProgress(/*unix_socket=*/false);
}

TEST(LxuHostProgramTest, StopsCleanlyDuringADelayedAnswer) {
  if (const std::string missing = testing::UnixSocketsMissing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  StopsCleanlyDuringADelayedAnswer(/*unix_socket=*/true);
}

// Runs the same steps over TCP, where there is no socket file and the port comes from the host's
// output.
TEST(LxuHostProgramTest, StopsCleanlyDuringADelayedAnswerOverTcp) {
  StopsCleanlyDuringADelayedAnswer(/*unix_socket=*/false);
}

}  // namespace
}  // namespace lxu
