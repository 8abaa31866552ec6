#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/kill_point.h"

namespace lxu::platform {

// Ends the process at once, with no exit handlers and no flushing (kill_point_hooks_posix/_win).
void KillSelf();

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_steps{0};

long KillAt() {
  static const long at = [] {
    const char* text = std::getenv("LXU_TEST_KILL_AT");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return at;
}
}  // namespace

void ArmKillPoints(bool armed) { g_armed = armed; }

void KillPoint() {
  if (!g_armed || KillAt() <= 0) return;
  if (++g_steps == KillAt()) KillSelf();
}

bool JournalEachStepRequested() {
  const char* text = std::getenv("LXU_TEST_JOURNAL_EACH_STEP");
  return text != nullptr && std::string_view(text) == "1";
}

}  // namespace lxu::platform
