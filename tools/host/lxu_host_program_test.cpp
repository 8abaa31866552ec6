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

namespace lxu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Program;
using testing::TempDir;

const std::string kProgram = std::string(LXU_BINARY_DIR) + "/tools/host/lxu-host";

TEST(LxuHostProgramTest, HelpExplainsTheContract) {
  Program help(kProgram, {"--help"});
  EXPECT_TRUE(help.WaitFor("Completed"));
  EXPECT_EQ(help.Wait(), 0);
  for (const char* text :
       {"-ipc-protocol", "-ipc-contract", "-startup", "KeepAlive", "GetVersion", "CanUpdate",
        "StoreUpdate", "Progress", "--transport", "--answer", "--delay"}) {
    EXPECT_THAT(help.output(), HasSubstr(text));
  }
  Program bad(kProgram, {"--colour", "blue"});
  EXPECT_EQ(bad.Wait(), 2);
}

TEST(LxuHostProgramTest, AnswersAndShowsProgress) {
  TempDir dir;
  const std::string path = dir / "host.sock";
  Program host(kProgram, {"--transport", "unix", "--contract", path, "--version", "9.8.7.6",
                          "--answer", "skip"});
  ASSERT_TRUE(host.WaitFor("-ipc-protocol 1 -ipc-contract " + path)) << host.output();

  testing::CaptureLog log;
  const IpcEndpoint endpoint{.protocol = 1, .contract = path};
  EXPECT_TRUE(NewClient(endpoint).value->KeepAlive().ok());
  EXPECT_EQ(NewClient(endpoint).value->GetVersion().value, "9.8.7.6");
  EXPECT_EQ(NewClient(endpoint).value->CanUpdateNotify(true, "9.9.0.0").value, UpdateOption::Skip);
  for (const char* file : {"/opt/host/a", "/opt/host/b"}) {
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
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A delayed answer ends early when the host stops.
TEST(LxuHostProgramTest, StopsCleanlyDuringADelayedAnswer) {
  TempDir dir;
  const std::string path = dir / "host.sock";
  Program host(kProgram, {"--transport=unix", "--contract=" + path, "--delay=60"});
  ASSERT_TRUE(host.WaitFor("-ipc-contract " + path)) << host.output();
  testing::CaptureLog log;
  auto pending = std::async(std::launch::async, [&] {
    return NewClient({.protocol = 1, .contract = path}).value->CanUpdateNotify(false, "2.0.0.0");
  });
  ASSERT_TRUE(host.WaitFor("answering now in 60s")) << host.output();
  const auto start = std::chrono::steady_clock::now();
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  Result<UpdateOption> answer = pending.get();
  // Either the skip got out before the connection closed, or the caller saw it closed.
  EXPECT_EQ(answer.value, UpdateOption::Skip);
}

}  // namespace
}  // namespace lxu
