// How the process's heap is kept: set once at start-up, before any thread is started.
#pragma once

namespace lxu::platform {

// One heap for every thread. The updater's threads allocate rarely and little, but a C library
// that gives each thread a heap of its own keeps each one's freed buffers resident, about a
// megabyte over a cycle. Where the C library has no such setting, nothing.
void UseOneHeapForAllThreads();

}  // namespace lxu::platform
