/*
 * Starts programs for tests with posix_spawn, reads their output, ends them, and probes loopback
 * ports. Start hands the pid and the pipe's read end to a ChildProcess, which owns both from then
 * on. ExitStatus reaps without blocking and caches the result in status_; Stop and StartListening
 * poll it, and the destructor goes through Stop, so a child is waited for successfully only once.
 */
#include "server/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/sprintf.h"

extern char** environ;

namespace lxu::server::testing {
namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Closes its descriptor on every return path; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// An exit code is 0 to 255, so -1 cannot be mistaken for one: exit(3) gives 3, death by SIGKILL
// gives -1.
int DecodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::vector<std::string>& argv, const std::string& log_path, bool capture_stdout,
    const std::map<std::string, std::string>& environment) {
  Result<std::unique_ptr<ChildProcess>> result;
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.err = Errorf("pipe: %s", std::strerror(errno));
    return result;
  }
  // Both ends are close-on-exec, so the child keeps only the copy made by dup2. The parent's write
  // end closes when Start returns; while it stayed open, ReadLine would never see the end of the
  // output.
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};
  const std::string log = log_path.empty() ? "/dev/null" : log_path;
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (capture_stdout) {
    posix_spawn_file_actions_adddup2(&files.actions, write_end.fd, STDOUT_FILENO);
  } else {
    // File actions run in the order added, so standard error already refers to the log here and
    // both streams share one open file.
    posix_spawn_file_actions_adddup2(&files.actions, STDERR_FILENO, STDOUT_FILENO);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // This process's variables but those `environment` replaces, then `environment`'s.
  std::vector<std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting = *entry;
    // With TZ replaced, the inherited "TZ=..." is dropped and one new entry added below; a
    // duplicate name would leave it to the child which value counts.
    if (!environment.contains(std::string(setting.substr(0, setting.find('='))))) {
      settings.emplace_back(setting);
    }
  }
  for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once settings is complete, since its growth could move the strings.
  for (auto& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &files.actions, nullptr, args.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    result.err = Errorf("cannot start %s: %s", argv[0], std::strerror(rc));
    return result;
  }
  result.value.reset(new ChildProcess(pid, read_end.fd));
  // The ChildProcess owns the descriptor now; without this, read_end would close it on return.
  read_end.fd = -1;
  return result;
}

ChildProcess::~ChildProcess() {
  Stop(SIGTERM, std::chrono::seconds(5));
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looking in pending_ first returns a line that is already buffered even with a zero timeout.
    // A partial line stays there for the next call.
    if (const size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (stdout_fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd ready{stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the fixed deadline decides, so
    // signals do not extend the wait.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::ExitStatus() {
  if (!status_) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, leaving status_ empty.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = DecodeStatus(raw);
  }
  return status_;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (ExitStatus()) return *status_;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ExitStatus() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ExitStatus()) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait can block without a deadline.
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = DecodeStatus(raw);
  }
  return *status_;
}

Result<int> FreeLoopbackPort() {
  Result<int> result;
  Fd socket_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Binding to port 0 lets the kernel choose; getsockname reads the choice back, and the socket
  // closes on return.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (socket_fd.fd < 0 ||
      ::bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    result.err = Errorf("no free port: %s", std::strerror(errno));
    return result;
  }
  result.value = ntohs(address.sin_port);
  return result;
}

bool AcceptsConnections(int port) {
  Fd socket_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in address = Loopback(port);
  return socket_fd.fd >= 0 &&
         ::connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Result<std::unique_ptr<ChildProcess>> StartListening(const std::vector<std::string>& argv,
                                                     const std::string& log_path, int port,
                                                     std::chrono::milliseconds wait) {
  auto process = ChildProcess::Start(argv, log_path, false);
  if (!process.ok()) return process;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!AcceptsConnections(port) && !process.value->ExitStatus() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop has three ways to end, so both conditions are tested again: an answering port does
  // not count once the child has ended.
  if (!process.value->ExitStatus() && AcceptsConnections(port)) return process;
  process.value->Stop(SIGKILL, std::chrono::seconds(1));
  return {nullptr, Errorf("%s did not start listening on port %d", argv.front(), port)};
}

}  // namespace lxu::server::testing
