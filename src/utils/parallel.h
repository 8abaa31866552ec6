// Runs a function over the indexes of a list on a few threads, the calling one included: for work
// whose items are independent and whose results go to slots of their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace lxu {

// Calls `work(i)` once for every i below `count`, on up to `threads` threads (the caller's among
// them; fewer when no more can be had), each taking the next index not taken. Returns when every
// call has returned.
template <typename Work>
void ParallelFor(size_t count, size_t threads, Work work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < std::min(threads, count); ++i) {
    try {
      helpers.emplace_back(run);
    } catch (const std::exception&) {
      break;  // no more threads to be had: the ones there take what is left
    }
  }
  run();
  for (std::jthread& helper : helpers) helper.join();
}

}  // namespace lxu
