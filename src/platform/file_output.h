// Writing into an open file and stamping its times: what unpacking and the plan store need beyond
// opening (platform/file_ops.h). Stateless; safe from any task.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace lxu::platform {

// Writes all `size` bytes at the file position, retrying short writes. On failure part of the data
// may have been written.
Error WriteAll(int fd, const void* data, std::intptr_t size);

// Sets the size of an open file to `size` bytes (cutting or extending it) and moves the file
// position there, so that the next write continues at that byte.
Error SetSizeAndPosition(int fd, std::int64_t size);

// Asks the system to begin writing the file's data to the device now, without waiting for it, so
// that a later flush finds little left to do. A hint: where the system has no such call, nothing.
void StartWriteBack(int fd);

// Sets the access and the modification time of an open file to `seconds` since 1970-01-01 UTC.
Error SetFileTimes(int fd, std::int64_t seconds);

}  // namespace lxu::platform
