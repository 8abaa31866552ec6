/*
 * Becomes a step counter under LXU_TEST_HOOKS and empty functions otherwise.
 */
#include "platform/kill_point.h"

#ifdef LXU_TEST_HOOKS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#endif

namespace lxu::platform {

#ifdef LXU_TEST_HOOKS
namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_steps{0};

long KillAt() {
  // Read once, at the first armed step; unset or non-numeric text gives 0, which disables the
  // kill.
  static const long at = [] {
    const char* text = std::getenv("LXU_TEST_KILL_AT");
    return text == nullptr ? 0L : std::strtol(text, nullptr, 10);
  }();
  return at;
}
}  // namespace

// Leaves g_steps alone, so the count carries on when armed again.
void ArmKillPoints(bool armed) { g_armed = armed; }

void KillPoint() {
  if (!g_armed || KillAt() <= 0) return;
  if (++g_steps == KillAt()) ::kill(::getpid(), SIGKILL);
}
#else
void ArmKillPoints(bool) {}
void KillPoint() {}
#endif

}  // namespace lxu::platform
