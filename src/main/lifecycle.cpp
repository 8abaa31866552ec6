#include "main/lifecycle.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace lxu {
namespace {

// Starts `body` in a task of its own; should no task be available, it runs here instead.
void StartTask(std::function<void()> body) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  }
}

void FastExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

Lifecycle::Lifecycle(const Settings& settings, logger& log, ClientFactory new_client,
                     UpdateTasks tasks, LifecycleOptions options)
    : settings_(settings),
      log_(log),
      new_client_(std::move(new_client)),
      tasks_(std::move(tasks)),
      options_(std::move(options)) {
  if (!options_.read_stdin) options_.read_stdin = platform::ReadStdin;
  if (!options_.sleep)
    options_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.exit) options_.exit = FastExit;
  if (options_.barrier == nullptr) options_.barrier = &ProcessExitBarrier();
}

Lifecycle::~Lifecycle() {
  if (keepalive_scheduler_) keepalive_scheduler_->Stop();
}

void Lifecycle::Run() {
  log_.Info("update start");
  // The final step of the main flow; the idle loop below never leaves it, so this is written only
  // if that ever changes.
  struct FinalStep {
    logger& log;
    ~FinalStep() { log.Info("update stop"); }
  } final_step{log_};
  if (!settings_.Startup.empty()) StartTask([this] { keepalive(); });
  StartTask([this] { execUpdate(); });
  keep_run();
}

void Lifecycle::keepalive() {
  log_.Info("keep alive execute.");
  auto scheduler = std::make_unique<Scheduler>(options_.scheduler_unit);
  if (Error err = scheduler->AddJob(options_.keepalive_schedule, [this] { keepAliveRun(); });
      !err.ok()) {
    log_.Errorf("%s", err);
    return;
  }
  scheduler->Start();
  keepalive_scheduler_ = std::move(scheduler);
}

void Lifecycle::keepAliveRun() {
  auto client = new_client_();
  if (!client.ok() || client.value == nullptr) {
    log_.Errorf("new ipc client error: %v", client.err);
    return;
  }
  if (Error err = client.value->KeepAlive(); !err.ok()) {
    log_.Error("keep alive fail");
    // A replacement under way finishes (or rolls back) first, so the installation stays whole.
    options_.barrier->ExitWhenIdle([this] { options_.exit(0); });
  }
}

void Lifecycle::execUpdate() {
  if (settings_.Handle == 1) {
    if (tasks_.Extract) tasks_.Extract();
  } else {
    if (tasks_.Execute) tasks_.Execute();
  }
}

void Lifecycle::keep_run() {
  for (;;) keepRunPass();
}

void Lifecycle::keepRunPass() {
  // A new reader on every pass: whatever else the read pulled into the buffer is dropped with it.
  std::array<char, kStdinBufferSize> buffer;
  char slot = 0;
  const platform::StdinRead read = options_.read_stdin(buffer.data(), buffer.size());
  if (read.eof) {
    options_.sleep(std::chrono::seconds(1));
    return;
  }
  if (!read.err.ok()) {
    options_.sleep(std::chrono::seconds(1));
    log_.Error("read stdin fail");
    return;
  }
  if (read.count > 0) slot = buffer[0];
  static_cast<void>(slot);  // discarded
}

}  // namespace lxu
