// The log file: append-only, opened at the first record, moved aside to a time-stamped name before
// a record would take it past its size limit, with old moved-aside files deleted in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/log_file.h"

namespace lxu {

struct RotatingFileOptions {
  // A record that would take the file past this many bytes first moves the file aside.
  std::int64_t max_size = 10 * 1024 * 1024;
  // Moved-aside files whose encoded time is older than this are deleted; zero or less keeps all.
  std::chrono::system_clock::duration max_age = std::chrono::hours(24 * 10);
  // The clock for the moved-aside names and for their age; the system clock when empty. Called
  // from the writing task and from the clean-up task.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Thread-safe: every operation takes the writer's lock. The clean-up of old files runs on a task
// of the writer's own, started with the first open and ended (joined) by the destructor.
//
// File rules: missing folders are made with 0755; a new file gets 0600 and a file that replaces a
// moved-aside one gets that file's permissions; an existing file is appended to. A file is moved
// aside as <name>-<UTC time 2006-01-02T15-04-05.000><ext> in the same folder. Only files of that
// pattern are ever deleted.
class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotatingFileOptions options = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one record whole. A record larger than the limit is refused. On failure the error;
  // the next write tries again.
  Error Write(std::string_view record);

  // Blocks until no clean-up is pending or running (tests).
  void WaitForCleanup();

  const std::string& path() const { return path_; }

 private:
  std::chrono::system_clock::time_point Now() const;
  Error OpenExistingOrNew(std::size_t write_length);
  Error OpenNew();
  Error Rotate();
  void RequestCleanup();
  void CleanupLoop();
  void RemoveExpired();

  const std::string path_;
  const RotatingFileOptions options_;

  std::mutex mu_;  // guards file_ and size_
  platform::AppendFile file_;
  std::int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// The moved-aside name of `path` for the UTC time `t`: /d/update.log →
// /d/update-2024-03-05T06-07-09.123.log.
std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point t);

// The time encoded in `file_name` when it is a moved-aside name of a file named `base_name`
// ("update.log"); nothing otherwise.
std::optional<std::chrono::system_clock::time_point> RotatedTime(std::string_view file_name,
                                                                 std::string_view base_name);

}  // namespace lxu
