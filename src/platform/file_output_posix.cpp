/*
 * Puts write, ftruncate, lseek and futimens behind Error results that name the failed call and
 * carry the errno text. The caller opens and closes the descriptor. WriteAll starts at the file
 * position, which SetSizeAndPosition sets.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file_output.h"

namespace lxu::platform {

Error WriteAll(int fd, const void* data, std::intptr_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(size));
    if (n < 0) {
      // Interrupted before any byte was written, so p and size still hold.
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    // After 4 of 10 bytes, the next call writes the remaining 6 from p + 4.
    p += n;
    size -= n;
  }
  return {};
}

Error SetSizeAndPosition(int fd, std::int64_t size) {
  if (size < 0) return Error("ftruncate: negative size");
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Error(std::string("ftruncate: ") + std::strerror(errno));
  }
  // ftruncate leaves the position alone: after a cut from 100 to 40 bytes, a write would otherwise
  // land at 100 and leave a gap of zeros.
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
    return Error(std::string("lseek: ") + std::strerror(errno));
  return {};
}

void StartWriteBack(int fd) {
#ifdef __linux__
  // Starts write-back of the dirty pages only; a failure just leaves the work to the flush.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

Error SetFileTimes(int fd, std::int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::futimens(fd, times) != 0) return Error(std::string("futimens: ") + std::strerror(errno));
  return {};
}

}  // namespace lxu::platform
