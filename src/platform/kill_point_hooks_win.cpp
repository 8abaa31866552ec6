#include <windows.h>

namespace lxu::platform {

// As SIGKILL does; 137 is the status a shell shows for a SIGKILL.
void KillSelf() { TerminateProcess(GetCurrentProcess(), 137); }

}  // namespace lxu::platform
