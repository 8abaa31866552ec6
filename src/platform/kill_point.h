// Fault injection for the crash tests. In lxupdater-test-hooks (a test program, built with the
// option LXU_TEST_HOOKS) and with the environment variable LXU_TEST_KILL_AT=k, the process ends at
// once (SIGKILL; on Windows TerminateProcess with status 137) at the k-th mutating file-system step
// (rename, unlink, chmod, write) of a replacement run. In every other program, lxupdater included,
// the calls do nothing and the variables' names are not in the binary.
#pragma once

namespace lxu::platform {

// Starts (true) or stops (false) counting steps; only a replacement run counts.
void ArmKillPoints(bool armed);
// One mutating step is about to be made.
void KillPoint();
// With the hooks and LXU_TEST_JOURNAL_EACH_STEP=1: replacement runs journal each step as it
// comes even where the steps could be announced up front, so the crash tests can cover both.
bool JournalEachStepRequested();

}  // namespace lxu::platform
