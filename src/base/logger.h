// The logging interface every part reports through, and `Log`, the process default that start-up
// sets once. Records are whole lines; a test can replace the default for one scope (ScopedLog) to
// assert the exact texts.
#pragma once

#include <string>
#include <string_view>

#include "base/sprintf.h"

namespace lxu {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The eight operations of the system's logger. The *f forms take the printf-style texts of
// base/sprintf.h ("get version error: %v"). Implementations serialise whole records.
class logger {
 public:
  virtual ~logger() = default;

  // Writes one record; below-threshold levels are dropped by the implementation.
  virtual void Write(Level level, std::string_view message) = 0;

  void Debug(std::string_view message) { Write(Level::kDebug, message); }
  void Info(std::string_view message) { Write(Level::kInfo, message); }
  void Warn(std::string_view message) { Write(Level::kWarn, message); }
  void Error(std::string_view message) { Write(Level::kError, message); }

  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    Write(Level::kDebug, Sprintf(format, args...));
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) {
    Write(Level::kInfo, Sprintf(format, args...));
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) {
    Write(Level::kWarn, Sprintf(format, args...));
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) {
    Write(Level::kError, Sprintf(format, args...));
  }
};

// The process-wide logger. Before start-up installs one it is a logger that writes records to
// standard error, so nothing fails on a logger that is not open yet.
logger& Log();
// Installs `log` as the process-wide logger (not owned; must outlive its use) and returns the
// previous one. Passing nullptr restores the standard-error default.
logger* SetLog(logger* log);

// Replaces the process-wide logger for one scope.
class ScopedLog {
 public:
  explicit ScopedLog(logger& log) : previous_(SetLog(&log)) {}
  ~ScopedLog() { SetLog(previous_); }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

 private:
  logger* previous_;
};

}  // namespace lxu
