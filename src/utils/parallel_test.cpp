/*
 * Checks ParallelFor by counting the calls per index, with no items and more threads than items
 * among the cases.
 */
#include "utils/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace lxu {
namespace {

TEST(ParallelFor, CallsEveryIndexOnceWhateverTheThreadCount) {
  struct Case {
    size_t count, threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{3, 8}, Case{1000, 8}}) {
    // Atomic, so that two threads given the same index still count as 2.
    std::vector<std::atomic<int>> calls(c.count);
    ParallelFor(c.count, c.threads, [&](size_t i) { ++calls[i]; });
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << c.count << ", " << c.threads;
  }
}

}  // namespace
}  // namespace lxu
