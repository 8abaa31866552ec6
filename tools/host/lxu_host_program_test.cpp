// Runs the lxu-host program and talks to it the way LxUpdater does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/ipc/communication.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lxu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

const std::string kProgram = std::string(LXU_BINARY_DIR) + "/tools/host/lxu-host";

// The program with its standard output on a pipe; killed if a test leaves it running.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads standard output until it holds `text`; false after `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or nothing when the program has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

  void Signal(int signal) { ::kill(pid_, signal); }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

TEST(LxuHostProgramTest, HelpExplainsTheContract) {
  Program help({"--help"});
  EXPECT_TRUE(help.WaitFor("Completed"));
  EXPECT_EQ(help.Wait(), 0);
  for (const char* text : {"-ipc-protocol", "-ipc-contract", "-startup", "KeepAlive", "GetVersion", "CanUpdate",
                           "StoreUpdate", "Progress", "--transport", "--answer", "--delay"}) {
    EXPECT_THAT(help.output(), HasSubstr(text));
  }
  Program bad({"--colour", "blue"});
  EXPECT_EQ(bad.Wait(), 2);
}

TEST(LxuHostProgramTest, AnswersAndShowsProgress) {
  TempDir dir;
  const std::string path = dir / "host.sock";
  Program host({"--transport", "unix", "--contract", path, "--version", "9.8.7.6", "--answer", "skip"});
  ASSERT_TRUE(host.WaitFor("-ipc-protocol 1 -ipc-contract " + path)) << host.output();

  testing::CaptureLog log;
  const IpcEndpoint endpoint{.protocol = 1, .contract = path};
  EXPECT_TRUE(NewClient(endpoint).value->KeepAlive().ok());
  EXPECT_EQ(NewClient(endpoint).value->GetVersion().value, "9.8.7.6");
  EXPECT_EQ(NewClient(endpoint).value->CanUpdateNotify(true, "9.9.0.0").value, UpdateOption::Skip);
  for (const char* file : {"/opt/host/a", "/opt/host/b"}) {
    NewClient(endpoint).value->ProgressNotify({.FileName = file, .State = ProgressState::Begin, .Total = 2});
    NewClient(endpoint).value->ProgressNotify({.FileName = file, .State = ProgressState::End, .Total = 2});
  }
  NewClient(endpoint).value->CompletedNotify();

  // Standard output is a pipe here, so progress comes as plain lines.
  ASSERT_TRUE(host.WaitFor("update completed (2 files placed)\n")) << host.output();
  for (const char* line : {"keep-alive: supervised by LxUpdater\n", "get version: 9.8.7.6\n",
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
  Program host({"--transport=unix", "--contract=" + path, "--delay=60"});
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
