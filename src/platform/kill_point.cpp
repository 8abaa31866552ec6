#include "platform/kill_point.h"

// The shipped programs: no fault injection. lxupdater-test-hooks links kill_point_hooks.cpp, whose
// definitions come first on its link line, so this file is never taken into it.
namespace lxu::platform {

void ArmKillPoints(bool) {}
void KillPoint() {}
bool JournalEachStepRequested() { return false; }

}  // namespace lxu::platform
