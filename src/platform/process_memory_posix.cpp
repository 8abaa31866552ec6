#include "platform/process_memory.h"

// Any C library header says which C library this is.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lxu::platform {

void UseOneHeapForAllThreads() {
#ifdef __GLIBC__
  // A failure leaves the default, which only costs memory.
  (void)mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace lxu::platform
