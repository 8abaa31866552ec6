// Fault injection for the crash tests: with the build option LXU_TEST_HOOKS and the environment
// variable LXU_TEST_KILL_AT=k, the process ends at once (SIGKILL; on Windows TerminateProcess with
// status 137) at the k-th mutating file-system step
// (rename, unlink, chmod, write) of a replacement run. Without the option both calls do nothing.
#pragma once

namespace lxu::platform {

// Starts (true) or stops (false) counting steps; only a replacement run counts.
void ArmKillPoints(bool armed);
// One mutating step is about to be made.
void KillPoint();
// With the option and LXU_TEST_JOURNAL_EACH_STEP=1: replacement runs journal each step as it
// comes even where the steps could be announced up front, so the crash tests can cover both.
bool JournalEachStepRequested();

}  // namespace lxu::platform
