#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/errno_error.h"
#include "platform/program_swap.h"

extern char** environ;

namespace lxu::platform {
namespace {

// CLOSE_RANGE_CLOEXEC, which older kernel headers lack.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& arguments,
                        bool with_program) {
  std::vector<char*> argv;
  if (with_program) argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<BoundedRun> RunBounded(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds limit, std::size_t max_output) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {{}, CallError("pipe", errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = Argv(program, arguments, true);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return {{}, PathError("run", program, spawned)};
  }
  BoundedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked again
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: the program closed it, normally by exiting
    const std::size_t room = max_output - std::min(max_output, run.output.size());
    run.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  ::close(pipe_fds[0]);
  int wait_status = 0;
  if (!run.timed_out) {
    // The output is closed; a program that lingers after that still gets only the time left.
    for (;;) {
      const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        run.timed_out = true;
        break;
      }
      ::usleep(10000);
    }
  }
  if (run.timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return {std::move(run), {}};
  }
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  return {std::move(run), {}};
}

Error MakeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (::chmod(path.c_str(), (st.st_mode & 0777) | 0755) != 0) return PathError("chmod", path, errno);
  return {};
}

Error LinkAside(const std::string& program, const std::string& keep) {
  if (::unlink(keep.c_str()) != 0 && errno != ENOENT) return PathError("remove", keep, errno);
  if (::link(program.c_str(), keep.c_str()) != 0) return PathError("link", keep, errno);
  return {};
}

Error MoveInto(const std::string& staged, const std::string& program) {
  if (::rename(staged.c_str(), program.c_str()) != 0) return PathError("rename", staged, errno);
  return {};
}

Error TakeOver(const std::string& program, const std::vector<std::string>& arguments) {
  std::fflush(stdout);
  // Descriptors some library opened without close-on-exec (sockets, files) must not live on
  // in the new program; standard input, output and error do.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
#endif
  std::vector<char*> argv = Argv(program, arguments, false);
  ::execv(program.c_str(), argv.data());
  return PathError("exec", program, errno);
}

}  // namespace lxu::platform
