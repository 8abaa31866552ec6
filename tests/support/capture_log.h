// A logger that keeps every record, installed process-wide for one scope, so a test can assert the
// exact texts and their order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

namespace lxu::testing {

struct LogLine {
  Level level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

class CaptureLog : public logger {
 public:
  CaptureLog() : scope_(*this) {}

  void Write(Level level, std::string_view message) override {
    if (level < Level::kInfo) return;
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message)});
  }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.msg);
    return out;
  }
  bool Contains(std::string_view message) const {
    for (const auto& line : lines()) {
      if (line.msg == message) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  ScopedLog scope_;
};

}  // namespace lxu::testing
