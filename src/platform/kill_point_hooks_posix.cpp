/*
 * Sends SIGKILL to its own process; it cannot be caught or blocked.
 */
#include <signal.h>
#include <unistd.h>

namespace lxu::platform {

void KillSelf() { ::kill(::getpid(), SIGKILL); }

}  // namespace lxu::platform
