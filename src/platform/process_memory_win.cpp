#include "platform/process_memory.h"

namespace lxu::platform {

// The Windows process heap is already one heap for all threads.
void UseOneHeapForAllThreads() {}

}  // namespace lxu::platform
