/*
 * Fills closed descriptors among 0 to 2, turns SIGPIPE off, then moves bytes with bare write and
 * read calls. The transfer functions keep no state and share one rule: EINTR means try again,
 * other failures come back with the errno text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/std_streams.h"

namespace lxu::platform {

void PrepareStdStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open() returns the lowest free number, which is `fd` itself when the lower ones are open.
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
  // With the signal ignored, write returns -1 with EPIPE, which WriteStdout reports like other
  // errors.
  std::signal(SIGPIPE, SIG_IGN);
}

Error WriteStdout(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write /dev/stdout: ") + std::strerror(errno));
    }
    // After a short write, say 3 of 10 bytes, the next round sends the remaining 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

StdinRead ReadStdin(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n > 0) return {static_cast<std::size_t>(n), false, {}};
    if (n == 0) return {0, true, {}};
    if (errno == EINTR) continue;
    return {0, false, Error(std::string("read /dev/stdin: ") + std::strerror(errno))};
  }
}

}  // namespace lxu::platform
