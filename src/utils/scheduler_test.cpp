/*
 * Checks the schedule parser on its own, then the scheduler against the real clock. The timing
 * tests record run starts from the job threads, sleep for a few units, call Stop and only then
 * compare the starts with the clock's grid. Their bounds leave room for late wake-ups, so they
 * depend on a machine that is not badly overloaded.
 */
#include "utils/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace lxu {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ParseEveryScheduleTest, Periods) {
  struct Case {
    const char* schedule;
    nanoseconds want;
  };
  // The last entry has a second space in front and one behind; both are trimmed before the
  // duration is parsed.
  const Case cases[] = {
      {"@every 1s", 1s},       {"@every 3m", 3min},     {"@every 1h30m", 90min},
      {"@every 500ms", 500ms}, {"@every 1.5s", 1500ms}, {"@every 2h45m10s", 2h + 45min + 10s},
      {"@every 100us", 100us}, {"@every 7ns", 7ns},     {"@every  1s ", 1s},
  };
  for (const auto& c : cases) {
    const auto got = ParseEverySchedule(c.schedule);
    EXPECT_TRUE(got.ok()) << c.schedule << ": " << got.err.ToString();
    EXPECT_EQ(got.value, c.want) << c.schedule;
  }
  // "@every" fails for want of the space that belongs to the prefix, "@every " for its empty
  // duration, and "1s2" because its last number has no unit.
  for (const char* bad :
       {"1s", "@every", "@every ", "@every x", "@every 1", "@every 1d", "@every s", "@every -1s",
        "@every 1s2", "* * * * *", "@hourly", "@every ."}) {
    EXPECT_FALSE(ParseEverySchedule(bad).ok()) << bad;
  }
}

TEST(SchedulerTest, RejectsBadScheduleAndRunsNothing) {
  Scheduler scheduler(10ms);
  std::atomic<int> runs{0};
  EXPECT_FALSE(scheduler.AddJob("*/1 * * * *", [&] { ++runs; }).ok());
  scheduler.Start();
  std::this_thread::sleep_for(50ms);
  scheduler.Stop();
  EXPECT_EQ(runs, 0);
}

// Records when each run started.
struct Runs {
  // Overlapping runs call Add from different threads.
  std::mutex mu;
  std::vector<system_clock::time_point> starts;
  void Add() {
    std::lock_guard lock(mu);
    starts.push_back(system_clock::now());
  }
  // The copy is made under the lock, so callers can walk it while runs still add to the original.
  std::vector<system_clock::time_point> Get() {
    std::lock_guard lock(mu);
    return starts;
  }
};

TEST(SchedulerTest, EverySecondRunsOnWholeSeconds) {
  Runs runs;
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.AddJob("@every 1s", [&] { runs.Add(); }).ok());
  const auto start = system_clock::now();
  scheduler.Start();
  // Counted from the whole second that holds the start, this wakes at 2.8 s: past the ticks at 1 s
  // and 2 s and short of the one at 3 s, hence exactly two runs.
  std::this_thread::sleep_until(floor<seconds>(start) + 2s + 800ms);
  scheduler.Stop();
  const auto starts = runs.Get();
  ASSERT_EQ(starts.size(), 2u);
  // The first run at the first whole second after the start, the next one second later.
  EXPECT_EQ(floor<seconds>(starts[0]), floor<seconds>(start) + 1s);
  EXPECT_EQ(floor<seconds>(starts[1]), floor<seconds>(start) + 2s);
  for (const auto& t : starts) EXPECT_LT(t - floor<seconds>(t), 400ms);
}

TEST(SchedulerTest, ShortUnitAlignsRunsAndLetsThemOverlap) {
  constexpr auto kUnit = 100ms;
  Runs runs;
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  Scheduler scheduler(kUnit);
  // Each run lasts longer than two periods, so runs must overlap.
  ASSERT_TRUE(scheduler
                  .AddJob("@every 100ms",
                          [&] {
                            runs.Add();
                            const int now_active = ++active;
                            // Raises the maximum without a lock: a failed exchange reloads seen,
                            // and the loop ends once another run has stored a value at least as
                            // high.
                            int seen = most_active;
                            while (now_active > seen &&
                                   !most_active.compare_exchange_weak(seen, now_active)) {
                            }
                            std::this_thread::sleep_for(250ms);
                            --active;
                          })
                  .ok());
  scheduler.Start();
  std::this_thread::sleep_for(650ms);
  scheduler.Stop();
  // Stop waited for the runs under way, and none starts afterwards.
  EXPECT_EQ(active, 0);
  const auto starts = runs.Get();
  // Two and a half periods, long enough for a loop that was still alive to start another run.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(runs.Get().size(), starts.size());

  // About six ticks fit into 650 ms; asking for three tolerates a slow machine.
  EXPECT_GE(starts.size(), 3u);
  EXPECT_GE(most_active, 2);
  for (const auto& t : starts) {
    // The grid is counted from the clock's epoch and not from Start, so the remainder is taken of
    // the time since the epoch.
    const auto into_unit = duration_cast<nanoseconds>(t.time_since_epoch()) % nanoseconds(kUnit);
    EXPECT_LT(into_unit, 60ms) << "run off the unit grid";
  }
}

TEST(SchedulerTest, PeriodsAreWholeUnitsOfAtLeastOne) {
  Runs fast;
  Runs slow;
  Scheduler scheduler(100ms);
  ASSERT_TRUE(scheduler.AddJob("@every 1ms", [&] { fast.Add(); }).ok());  // one unit
  scheduler.Start();
  // Added while the loop is already running, so AddJob has to wake it for a new plan.
  ASSERT_TRUE(scheduler.AddJob("@every 290ms", [&] { slow.Add(); }).ok());  // two units
  std::this_thread::sleep_for(650ms);
  scheduler.Stop();
  const auto f = fast.Get();
  const auto s = slow.Get();
  // A one-unit job runs at most once per unit, a two-unit job at most once per two.
  EXPECT_GE(f.size(), 4u);
  EXPECT_LE(f.size(), 7u);
  EXPECT_GE(s.size(), 1u);
  EXPECT_LE(s.size(), 3u);
  // Numbers the 100 ms units since the epoch: 12345 ms lies in unit 123.
  auto grid_index = [](system_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count() / 100;
  };
  // Strictly rising numbers mean that no two runs fell into the same unit.
  for (std::size_t i = 1; i < f.size(); ++i) EXPECT_GT(grid_index(f[i]), grid_index(f[i - 1]));
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_GE(grid_index(s[i]) - grid_index(s[i - 1]), 2);
}

TEST(SchedulerTest, StopWithoutStartAndTwice) {
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.AddJob("@every 1s", [] {}).ok());
  // There is no thread to join yet, but the scheduler is now stopped for good.
  scheduler.Stop();
  scheduler.Start();  // too late: nothing runs
  // The destructor calls Stop a third time, which must return as well.
  scheduler.Stop();
}

}  // namespace
}  // namespace lxu
