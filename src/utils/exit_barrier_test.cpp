/*
 * Exercises the barrier that holds back a process exit while tokens are out, first on one thread
 * and then with two threads playing the replacement and the keep-alive. Promises and atomics fix
 * the order of the steps between threads, and the sleeps only give a wrong result time to show
 * itself. Apart from the last test, each one uses a barrier of its own, so no count carries over.
 */
#include "utils/exit_barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace lxu {
namespace {

using namespace std::chrono_literals;

TEST(ExitBarrierTest, ExitsAtOnceWhenNothingIsHeld) {
  ExitBarrier barrier;
  int exits = 0;
  barrier.ExitWhenIdle([&] { ++exits; });
  EXPECT_EQ(exits, 1);
}

TEST(ExitBarrierTest, TokensCountAndMove) {
  ExitBarrier barrier;
  {
    ExitBarrier::Token a = barrier.Hold();
    ExitBarrier::Token b = barrier.Hold();
    EXPECT_EQ(barrier.held(), 2);
    ExitBarrier::Token moved = std::move(a);
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(barrier.held(), 2);
    // Move assignment releases the target's own token before taking over the other, so the count
    // falls from 2 to 1.
    b = std::move(moved);  // b's own token is released
    EXPECT_EQ(barrier.held(), 1);
    b.Release();
    EXPECT_EQ(barrier.held(), 0);
    // A released token no longer points to the barrier, so releasing it again must not take the
    // count to -1.
    b.Release();
    EXPECT_EQ(barrier.held(), 0);
  }
  EXPECT_EQ(barrier.held(), 0);
}

TEST(ExitBarrierTest, ExitWaitsForTheReplacementToEnd) {
  ExitBarrier barrier;
  std::promise<void> release;
  std::promise<void> holding;
  std::thread replacement([&] {
    ExitBarrier::Token outer = barrier.Hold();
    holding.set_value();
    release.get_future().wait();
    // A rollback taking a token of its own while the exit waits must not deadlock.
    ExitBarrier::Token inner = barrier.Hold();
  });
  // Without this wait the exit could find the count still at zero and run at once.
  holding.get_future().wait();

  std::atomic<bool> exited{false};
  std::thread keepalive([&] { barrier.ExitWhenIdle([&] { exited = true; }); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(exited) << "exit ran while a token was held";
  release.set_value();
  replacement.join();
  keepalive.join();
  EXPECT_TRUE(exited);
}

TEST(ExitBarrierTest, NoReplacementBeginsWhileTheExitRuns) {
  ExitBarrier barrier;
  std::atomic<bool> exit_started{false};
  std::atomic<bool> exit_finished{false};
  std::atomic<bool> held_before_exit_finished{false};
  std::thread keepalive([&] {
    barrier.ExitWhenIdle([&] {
      exit_started = true;
      std::this_thread::sleep_for(150ms);
      exit_finished = true;
    });
  });
  while (!exit_started) std::this_thread::sleep_for(1ms);
  std::thread replacement([&] {
    ExitBarrier::Token token = barrier.Hold();
    // Hold can return only once the callback has ended and the lock is free, so exit_finished must
    // already be true here; a token granted during the sleep would set the flag.
    held_before_exit_finished = !exit_finished;
  });
  replacement.join();
  keepalive.join();
  EXPECT_FALSE(held_before_exit_finished);
}

TEST(ExitBarrierTest, ProcessBarrierIsOneObject) {
  EXPECT_EQ(&ProcessExitBarrier(), &ProcessExitBarrier());
  EXPECT_EQ(ProcessExitBarrier().held(), 0);
}

}  // namespace
}  // namespace lxu
