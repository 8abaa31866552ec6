// The system's logger: every record goes, as one JSON line, to standard output and to the rotating
// log file. NewSlog builds it and makes it the process default (Log()).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "infrastructure/logger/rotating_file.h"

namespace lxu {

struct SlogOptions {
  // The console destination; standard output when empty.
  std::function<Error(std::string_view)> console;
  // The record clock and the local zone's offset at a time; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::chrono::seconds(std::chrono::sys_seconds)> utc_offset;
  // Limits and clock of the log file.
  RotatingFileOptions file;
};

// Writes records of level Info and above; Debug records are dropped. Each record is formatted
// once and written under one lock to the console, then to the file. The two destinations are
// independent: a console that cannot be written (no console, a closed pipe) does not keep the
// record from the file, and neither failure is reported anywhere. Thread-safe.
class slogWrapper : public logger {
 public:
  explicit slogWrapper(const std::string& path, SlogOptions options = {});
  ~slogWrapper() override;

  void Write(Level level, std::string_view message) override;

  RotatingFile& file() { return file_; }

 private:
  SlogOptions options_;
  RotatingFile file_;
  std::mutex mu_;
  logger* previous_ = nullptr;
  bool installed_ = false;

  friend std::unique_ptr<slogWrapper> NewSlog(const std::string& path, SlogOptions options);
};

// Builds the logger for the log file at `path` (opened at the first record), installs it as the
// process default and returns it. Destroying it restores the default it replaced, so it must live
// as long as anything may log.
std::unique_ptr<slogWrapper> NewSlog(const std::string& path, SlogOptions options = {});

// The start-up step: NewSlog(path), kept for the rest of the process. Call once; returns the
// process logger.
logger& Initialize(const std::string& path);

}  // namespace lxu
