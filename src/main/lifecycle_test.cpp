/*
 * Exercises the lifecycle's steps one by one inside the test process, replacing the host, the
 * exit, standard input and the pause with fakes. Fixture owns what a Lifecycle only refers to, so
 * each test declares it before the lifecycle and lets it go last. The keep-alive tests start the
 * real scheduler, poll atomic counters until enough runs have happened, and destroy the lifecycle
 * before they check the log. Run and keep_run are not called, because neither returns; execUpdate
 * and keepRunPass stand in for them.
 */
#include "main/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/capture_log.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::LogLine;

// A host whose KeepAlive answers as told; the other operations are not used by the lifecycle.
class FakeHost : public Communication {
 public:
  explicit FakeHost(Error keepalive) : keepalive_(std::move(keepalive)) {}
  Result<UpdateOption> CanUpdateNotify(bool, const std::string&) override { return {}; }
  void CompletedNotify() override {}
  Result<std::string> GetVersion() override { return {}; }
  // Gives the same stored result on every call; a default-constructed Error counts as success.
  Error KeepAlive() override { return keepalive_; }
  void ProgressNotify(const ProgressRequest&) override {}
  Result<UpdateOption> StoreUpdateNotify(bool, const std::string&) override { return {}; }

 private:
  Error keepalive_;
};

// Waits up to two seconds for `done`.
template <class Pred>
bool WaitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The condition is tested before the clock, so one that already holds succeeds without a pause.
  // It is polled while scheduler tasks run, so it must read only atomics or the log.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Fixture {
  Settings settings;
  CaptureLog log;
  ExitBarrier barrier;
  std::atomic<int> clients{0};
  std::atomic<int> exits{0};
  // Starts at -1 so that a real exit with status 0 differs from no exit at all.
  std::atomic<int> exit_status{-1};
  std::function<Result<std::unique_ptr<Communication>>()> host;

  LifecycleOptions Options() {
    LifecycleOptions options;
    // Replaces the one-second default, so three runs fit easily into WaitFor's two seconds.
    options.keepalive_schedule = "@every 20ms";
    options.scheduler_unit = 20ms;
    options.barrier = &barrier;
    options.exit = [this](int status) {
      // Stored before the counter rises: a test that has seen `exits` change can rely on the
      // status. The call returns here, so the job may run and fail again afterwards.
      exit_status = status;
      ++exits;
    };
    return options;
  }
  std::unique_ptr<Lifecycle> Make(UpdateTasks tasks = {}, LifecycleOptions options = {}) {
    // An empty `exit` means the whole argument is replaced, other members included. A test with
    // its own hooks must therefore start from Options().
    if (!options.exit) options = Options();
    return std::make_unique<Lifecycle>(
        settings, log,
        [this]() -> Result<std::unique_ptr<Communication>> {
          // Counted before `host` is asked, so `host` sees the number of its own call, 1 for the
          // first. `host` must be set before any keep-alive run.
          ++clients;
          return host();
        },
        std::move(tasks), std::move(options));
  }
};

TEST(LifecycleTest, ExecUpdateDispatchesOnHandle) {
  struct Case {
    std::intptr_t handle;
    const char* want;
  };
  // Only 1 selects Extract; 2 and -1 show that other non-zero values still take the normal path.
  for (const Case& c :
       {Case{0, "Execute"}, Case{1, "Extract"}, Case{2, "Execute"}, Case{-1, "Execute"}}) {
    Fixture f;
    f.settings.Handle = c.handle;
    // Appending, not assigning, also exposes a second task run by mistake. execUpdate works on the
    // calling thread, so no lock is needed.
    std::string ran;
    auto lifecycle =
        f.Make({.Execute = [&] { ran += "Execute"; }, .Extract = [&] { ran += "Extract"; }});
    lifecycle->execUpdate();
    EXPECT_EQ(ran, c.want) << c.handle;
  }
}

TEST(LifecycleTest, ClientThatCannotBeMadeIsLoggedEveryRunAndTheProcessStays) {
  Fixture f;
  f.host = [] {
    return Result<std::unique_ptr<Communication>>{nullptr, Error("IPC protocol is not supported")};
  };
  auto lifecycle = f.Make();
  lifecycle->keepalive();
  ASSERT_TRUE(WaitFor([&] { return f.clients >= 3; }));
  lifecycle.reset();  // stops the job
  const auto lines = f.log.lines();
  // The "keep alive execute." line, written before the scheduler starts, plus one error for each
  // of at least three runs.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], (LogLine{Level::kInfo, "keep alive execute."}));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i],
              (LogLine{Level::kError, "new ipc client error: IPC protocol is not supported"}));
  }
  EXPECT_EQ(f.exits, 0);
}

TEST(LifecycleTest, AnsweringHostLogsNothing) {
  Fixture f;
  f.host = [] {
    return Result<std::unique_ptr<Communication>>{std::make_unique<FakeHost>(Error()), {}};
  };
  auto lifecycle = f.Make();
  lifecycle->keepalive();
  ASSERT_TRUE(WaitFor([&] { return f.clients >= 3; }));
  lifecycle.reset();
  EXPECT_EQ(f.log.messages(), std::vector<std::string>{"keep alive execute."});
  EXPECT_EQ(f.exits, 0);
}

TEST(LifecycleTest, FailedKeepAliveEndsTheProcessWithStatusZero) {
  Fixture f;
  f.host = [&f]() -> Result<std::unique_ptr<Communication>> {
    // The host answers twice, then is gone.
    return {std::make_unique<FakeHost>(f.clients <= 2 ? Error() : Error("connection refused")), {}};
  };
  auto lifecycle = f.Make();
  lifecycle->keepalive();
  ASSERT_TRUE(WaitFor([&] { return f.exits >= 1; }));
  lifecycle.reset();
  EXPECT_EQ(f.exit_status, 0);
  const auto messages = f.log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "keep alive execute.");
  EXPECT_EQ(messages[1], "keep alive fail");
  EXPECT_EQ(f.log.lines()[1].level, Level::kError);
  for (const auto& m : messages) EXPECT_NE(m, "update stop");
}

TEST(LifecycleTest, FailedKeepAliveWaitsForTheReplacement) {
  Fixture f;
  f.host = [] {
    return Result<std::unique_ptr<Communication>>{std::make_unique<FakeHost>(Error("gone")), {}};
  };
  auto lifecycle = f.Make();
  {
    ExitBarrier::Token replacing = f.barrier.Hold();
    // Runs are single tasks here, so the keep-alive run itself blocks: call it on a task.
    std::thread run([&] { lifecycle->keepAliveRun(); });
    ASSERT_TRUE(WaitFor([&] { return f.log.Contains("keep alive fail"); }));
    // The failure is logged just before the barrier is asked, so this pause gives a premature exit
    // time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.exits, 0) << "ended during a replacement";
    replacing.Release();
    // The exit hook runs within keepAliveRun, so after the join its count is final.
    run.join();
  }
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.exit_status, 0);
}

TEST(LifecycleTest, IdleLoopPasses) {
  struct Case {
    const char* name;
    platform::StdinRead read;
    // Pauses expected per pass; the test makes two passes.
    int sleeps;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"data", {100, false, {}}, 0, {}},
      {"end of input", {0, true, {}}, 1, {}},
      {"failure",
       {0, false, Error("read /dev/stdin: bad file descriptor")},
       1,
       {"read stdin fail"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    LifecycleOptions options = f.Options();
    std::vector<std::size_t> buffer_sizes;
    std::vector<std::chrono::nanoseconds> sleeps;
    options.read_stdin = [&](char* buffer, std::size_t size) {
      buffer_sizes.push_back(size);
      // One byte is enough, since the pass looks at nothing beyond the first.
      if (c.read.count > 0) buffer[0] = 'x';
      return platform::StdinRead{c.read.count, c.read.eof, c.read.err};
    };
    std::vector<std::size_t> logged_before_sleep;
    options.sleep = [&](std::chrono::nanoseconds d) {
      // Notes how many messages existed when the pause began, which reveals the order of pause and
      // message.
      logged_before_sleep.push_back(f.log.lines().size());
      sleeps.push_back(d);
    };
    auto lifecycle = f.Make({}, options);
    lifecycle->keepRunPass();
    lifecycle->keepRunPass();
    EXPECT_EQ(buffer_sizes, (std::vector<std::size_t>{4096, 4096})) << c.name;
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(2 * c.sleeps)) << c.name;
    for (const auto& d : sleeps) EXPECT_EQ(d, 1s) << c.name;
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) want.insert(want.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(f.log.messages(), want) << c.name;
    // The message of a pass comes after its pause.
    for (std::size_t i = 0; i < logged_before_sleep.size(); ++i) {
      // For "failure" the counts are 0, then 1: the second pause sees only the first pass's
      // message. Logging before pausing would give 1, then 2.
      EXPECT_EQ(logged_before_sleep[i], i * c.logged.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lxu
