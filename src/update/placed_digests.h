// The digests of the staged files that a replacement run will move into place, taken ahead on a
// thread of their own while the run flushes, backs up, renames and reports, so that the check of
// each placed file finds its digests ready. Nothing here changes a file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/common/replace_record.h"
#include "utils/hash_wrapper.h"

namespace lxu {

class PlacedDigests {
 public:
  // Starts on the move records of `queue`, in its order (the queue itself is not kept). Without
  // a thread to be had, every Take gives nothing.
  explicit PlacedDigests(const std::vector<ReplaceRecord>& queue);
  // Stops after the file being read and joins.
  ~PlacedDigests();
  PlacedDigests(const PlacedDigests&) = delete;
  PlacedDigests& operator=(const PlacedDigests&) = delete;

  // The digests of the record at `position` of the queue as it was given, once they are taken:
  // waits for them. Nothing when that record is not `origin`'s move, or its file could not be
  // read; the caller then reads the placed file itself.
  std::optional<hash_wrapper::FileDigests> Take(size_t position, const std::string& origin);

 private:
  struct Item {
    std::string origin;
    bool sha256 = false;
    bool done = false;
    std::optional<hash_wrapper::FileDigests> digests;
  };
  void Run();

  std::vector<Item> items_;
  std::mutex mu_;
  std::condition_variable done_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lxu
