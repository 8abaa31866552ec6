// The process after start-up: "update start", the keep-alive job that ties the updater's life to
// the host's, the update task, and the main task's idle loop over standard input. There is no
// orderly shutdown; the process ends when a keep-alive fails or when it is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/logger.h"
#include "config/settings.h"
#include "infrastructure/ipc/communication.h"
#include "platform/std_streams.h"
#include "utils/exit_barrier.h"
#include "utils/scheduler.h"

namespace lxu {

// Makes a host client for one exchange (NewClient for the settings' endpoint in the program).
using ClientFactory = std::function<Result<std::unique_ptr<Communication>>()>;

// The update engine's two entry points, as the update task runs them.
struct UpdateTasks {
  std::function<void()> Execute;  // normal mode: first cycle, then the periodic job
  std::function<void()> Extract;  // -handle 1: apply the stored replacement plan
};

// What the program takes from the system; tests replace it.
struct LifecycleOptions {
  std::string keepalive_schedule = "@every 1s";
  std::chrono::nanoseconds scheduler_unit = std::chrono::seconds(1);
  // One read from standard input; platform::ReadStdin when empty.
  std::function<platform::StdinRead(char*, std::size_t)> read_stdin;
  // The idle loop's pause; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Ends the process with the status; flushes standard output and exits at once (no destructors,
  // no exit handlers) when empty.
  std::function<void(int)> exit;
  // Waited on before a keep-alive failure ends the process; ProcessExitBarrier() when null.
  ExitBarrier* barrier = nullptr;
};

// One per process, built in the entry point after the settings and the log. `settings` and `log`
// must outlive it; the tasks it starts use it until the process ends.
class Lifecycle {
 public:
  Lifecycle(const Settings& settings, logger& log, ClientFactory new_client, UpdateTasks tasks,
            LifecycleOptions options = {});
  // Stops the keep-alive job (tests); the program never gets here.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Start-up steps 4 to 8: Info "update start", the final "update stop" step, the keep-alive task
  // when Startup is non-empty, the update task, then keep_run on the calling task.
  [[noreturn]] void Run();

  // Info "keep alive execute.", then the keep-alive job under the one-second schedule. Returns at
  // once; the job runs on the scheduler's tasks.
  void keepalive();
  // One keep-alive run: a client, then KeepAlive. A client that cannot be made: Errorf "new ipc
  // client error: %v", and the next run tries again. A failed KeepAlive: Error "keep alive fail",
  // then, once no file replacement is under way, the process ends with status 0.
  void keepAliveRun();

  // The update task's body: Extract when Handle is 1, else Execute.
  void execUpdate();

  // The main task's idle loop: drains standard input forever.
  [[noreturn]] void keep_run();
  // One pass of it: a fresh 4096-byte buffer, one read into a one-byte slot. End of input: a
  // one-second pause. A failed read: the pause, then Error "read stdin fail". Data: discarded.
  void keepRunPass();

  static constexpr std::size_t kStdinBufferSize = 4096;

 private:
  const Settings& settings_;
  logger& log_;
  ClientFactory new_client_;
  UpdateTasks tasks_;
  LifecycleOptions options_;
  // Last: stopped first on destruction, while the rest is still there for the runs.
  std::unique_ptr<Scheduler> keepalive_scheduler_;
};

}  // namespace lxu
