#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/logger.h"

namespace lxu {
namespace {

// Until start-up opens the real log, records go to standard error so that early failures (the
// executable's folder, say) are seen and nothing fails on a logger that is not open yet.
class StderrLogger : public logger {
 public:
  void Write(Level level, std::string_view message) override {
    if (level < Level::kInfo) return;
    const char* name = level == Level::kInfo ? "INFO" : level == Level::kWarn ? "WARN" : "ERROR";
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "%s %.*s\n", name, static_cast<int>(message.size()), message.data());
  }

 private:
  std::mutex mu_;
};

StderrLogger& DefaultLogger() {
  static StderrLogger* instance = new StderrLogger();  // never destroyed: tasks may log at exit
  return *instance;
}

std::atomic<logger*> current{nullptr};

}  // namespace

logger& Log() {
  logger* log = current.load(std::memory_order_acquire);
  return log != nullptr ? *log : DefaultLogger();
}

logger* SetLog(logger* log) {
  logger* previous = current.exchange(log, std::memory_order_acq_rel);
  return previous;
}

}  // namespace lxu
