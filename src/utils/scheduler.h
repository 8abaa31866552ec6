// A periodic job runner for "@every <duration>" schedules that counts in whole seconds: a job's
// first run comes at the first whole second after the start (for a one-second period), later runs
// on whole seconds, and every run starts in a task of its own without waiting for earlier runs, so
// slow runs overlap. Between runs it sleeps; it costs nothing while idle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace lxu {

// The period of an "@every <duration>" schedule ("@every 1s", "@every 3m", "@every 1h30m",
// "@every 500ms"; units ns, us, µs, ms, s, m, h, with fractions). Anything else is an error.
Result<std::chrono::nanoseconds> ParseEverySchedule(std::string_view schedule);

class Scheduler {
 public:
  // `unit` is the clock's granularity: periods are cut to whole units (at least one), and runs fall
  // on multiples of it. One second in the program; tests shorten it.
  explicit Scheduler(std::chrono::nanoseconds unit = std::chrono::seconds(1));
  // Stop().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` under `schedule`; before or after Start. A job added after Start is first run one
  // period after the whole unit before it was added.
  Error AddJob(std::string_view schedule, std::function<void()> job);

  // Starts the timing task; returns at once. Later calls do nothing.
  void Start();

  // No run starts after Stop returns, and runs under way have ended. Must not be called from a
  // run. After Stop the scheduler cannot be started again.
  void Stop();

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::thread loop_;
};

}  // namespace lxu
