/*
 * Turns "@every" texts into periods and runs the jobs on a grid of whole clock units. AddJob,
 * Start, Stop and the timing thread share one State, whose mutex guards the entries, the flags and
 * the count of runs. The loop gives each entry its next tick, sleeps until the earliest one and
 * hands due jobs to detached threads, so a slow job never delays the timing. Stop ends the loop
 * first and then waits for the count of runs to reach zero.
 */
#include "utils/scheduler.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/logger.h"

namespace lxu {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

// One "<number><unit>" element; returns its length in nanoseconds as a double.
bool UnitScale(std::string_view unit, double& scale) {
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Microseconds come in two spellings that look alike: the micro sign U+00B5 and the Greek letter
  // mu U+03BC.
  static constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3},  {"\xC2\xB5s", 1e3},
                                    {"\xCE\xBCs", 1e3}, {"ms", 1e6},  {"s", 1e9},
                                    {"m", 60e9},        {"h", 3600e9}};
  for (const auto& u : kUnits) {
    if (u.name == unit) {
      scale = u.ns;
      return true;
    }
  }
  return false;
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  const Error bad("invalid duration \"" + std::string(text) + "\"");
  if (text.empty()) return {nanoseconds(0), bad};
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) ++i;
    // A unit with no number, a lone dot and a sign all end here: "-1s" has no digit at its front,
    // so i stays 0.
    if (i == 0 || rest.substr(0, i) == ".") return {nanoseconds(0), bad};
    double number = 0;
    const std::string digits(rest.substr(0, i));
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return {nanoseconds(0), bad};
    rest.remove_prefix(i);
    // The unit reaches to the next digit or dot, so "1h30m" splits into "1h" and "30m". A number
    // at the very end leaves an empty unit, which UnitScale refuses.
    std::size_t j = 0;
    while (j < rest.size() && !(rest[j] >= '0' && rest[j] <= '9') && rest[j] != '.') ++j;
    double scale = 0;
    if (!UnitScale(rest.substr(0, j), scale)) return {nanoseconds(0), bad};
    rest.remove_prefix(j);
    total += number * scale;
  }
  // A signed 64-bit count ends near 9.22e18, and casting a larger double to it is undefined.
  if (total > 9.2e18) return {nanoseconds(0), bad};
  return {nanoseconds(static_cast<std::int64_t>(total)), {}};
}

}  // namespace

Result<nanoseconds> ParseEverySchedule(std::string_view schedule) {
  constexpr std::string_view kEvery = "@every ";
  if (!schedule.starts_with(kEvery)) {
    return {nanoseconds(0), Error("unsupported schedule \"" + std::string(schedule) + "\"")};
  }
  std::string_view duration = schedule.substr(kEvery.size());
  while (!duration.empty() && duration.front() == ' ') duration.remove_prefix(1);
  while (!duration.empty() && duration.back() == ' ') duration.remove_suffix(1);
  auto parsed = ParseDuration(duration);
  if (!parsed.ok())
    return {nanoseconds(0), Error("failed to parse duration " + std::string(schedule) + ": " +
                                  parsed.err.message())};
  return parsed;
}

struct Scheduler::State {
  struct Entry {
    nanoseconds period;
    std::shared_ptr<const std::function<void()>> job;
    Clock::time_point next{};  // not planned yet when at the epoch
  };

  explicit State(nanoseconds u) : unit(u) {}

  // One period after the whole unit that `t` falls in.
  Clock::time_point NextAfter(Clock::time_point t, nanoseconds period) const {
    const auto since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
    // With a one-second unit and a three-second period, 12.7 s is cut to 12 s and gives 15 s.
    auto whole = since - since % unit;
    // The remainder takes the sign of the time, so before the epoch the cut goes up: -1.5 s
    // becomes -1 s, and one more unit makes it -2 s.
    if (since.count() < 0 && since % unit != nanoseconds(0)) whole -= unit;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(whole + period));
  }

  const nanoseconds unit;
  std::mutex mu;
  std::condition_variable wake;  // new entries, stop
  std::condition_variable idle;  // a run ended
  std::vector<Entry> entries;
  bool started = false;
  // Never cleared again, which is why a later Start does nothing.
  bool stopped = false;
  int running = 0;
};

// NextAfter and AddJob divide by the unit, so zero or less is replaced by one second.
Scheduler::Scheduler(nanoseconds unit)
    : state_(std::make_shared<State>(unit > nanoseconds(0) ? unit : std::chrono::seconds(1))) {}

Scheduler::~Scheduler() { Stop(); }

Error Scheduler::AddJob(std::string_view schedule, std::function<void()> job) {
  auto period = ParseEverySchedule(schedule);
  if (!period.ok()) return period.err;
  const nanoseconds unit = state_->unit;
  // With a 100 ms unit, 290 ms becomes 200 ms, and 1 ms becomes 0 and is then raised to 100 ms. A
  // zero period would leave the next tick at or before now, and the loop would never sleep.
  nanoseconds whole = period.value - period.value % unit;
  if (whole < unit) whole = unit;
  {
    std::lock_guard lock(state_->mu);
    state_->entries.push_back(
        {whole, std::make_shared<const std::function<void()>>(std::move(job))});
  }
  state_->wake.notify_all();
  return {};
}

void Scheduler::Start() {
  {
    std::lock_guard lock(state_->mu);
    // A second thread assigned over a joinable loop_ would terminate the program.
    if (state_->started || state_->stopped) return;
    state_->started = true;
  }
  loop_ = std::thread([state = state_] { Loop(state); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->wake.notify_all();
  // The loop is joined before the wait because it alone raises the count; after that the count can
  // only fall.
  if (loop_.joinable()) loop_.join();
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

void Scheduler::Loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->stopped) {
    const auto now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (auto& entry : state->entries) {
      // An entry is planned by the first pass that sees it, so jobs added before Start count from
      // the loop's start.
      if (entry.next == Clock::time_point{}) entry.next = state->NextAfter(now, entry.period);
      if (entry.next < earliest) earliest = entry.next;
    }
    if (earliest == Clock::time_point::max()) {
      state->wake.wait(lock);
      continue;
    }
    if (now < earliest) {
      // Sleeps until the tick; a new job or Stop wakes it early, and the plan is made again.
      state->wake.wait_for(lock, earliest - now);
      continue;
    }
    for (auto& entry : state->entries) {
      if (entry.next > now) continue;
      // Planned from now and not from the old tick: ticks missed while the loop was late are
      // skipped, not made up.
      entry.next = state->NextAfter(now, entry.period);
      // Counted before the thread exists, so Stop cannot see zero while a run is about to begin.
      ++state->running;
      try {
        // The thread owns references to the state and the job, as AddJob may move the entries
        // while it runs.
        std::thread([state, job = entry.job] {
          (*job)();
          std::lock_guard done(state->mu);
          --state->running;
          state->idle.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        // No thread will count this run down, and Stop would wait forever. The entry keeps its new
        // tick and tries again then.
        --state->running;
        Log().Errorf("start job run fail: %s", e.what());
      }
    }
  }
}

}  // namespace lxu
