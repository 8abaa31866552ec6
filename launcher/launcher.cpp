#include "launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "launch_log.h"
#include "unique_fd.h"

extern char** environ;

namespace launcher {
namespace {

// Runs the program in the background, immune to hang-up, with all its output discarded. The
// path is the script's first argument and is quoted, so it stays one word whatever it holds.
constexpr const char* kShellScript = R"(nohup "$1" >/dev/null 2>&1 &)";

// Lexical cleaning of a "/"-separated path: "//" and "." elements go, ".." removes the element
// before it (at the root it is dropped; in a relative path with nothing left to remove it stays).
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // dropped
    } else if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += '/';
    result += elements[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string DirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> ExecutablePath() {
  std::array<char, PATH_MAX + 1> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) {
    return {{}, Error::Failure(std::string("readlink /proc/self/exe: ") + std::strerror(errno))};
  }
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    return {{}, Error::Failure("readlink /proc/self/exe: path too long")};
  }
  return {std::string(buffer.data(), static_cast<std::size_t>(n)), {}};
}

// A started child that is waited for on every way out, so that no zombie is left behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Wait(); }

  void Wait() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

std::string GetAbsolutePath(std::string_view name, std::string_view exe_path) {
  std::string joined = DirectoryOf(exe_path);
  joined += '/';
  joined += name;
  std::string result = CleanPath(joined);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

std::string GetAbsolutePath(std::string_view name) {
  Result<std::string> exe = ExecutablePath();
  if (exe.err) LogLine(exe.err.message());
  return GetAbsolutePath(name, exe.value);
}

Result<std::string> execShellWith(const std::string& shell, const std::string& path) {
  // A relative path (only after the executable's own path was not found) is meant relative to
  // the working directory: "./" keeps nohup from searching PATH for it or reading it as an
  // option.
  std::string word = path;
  if (word.empty() || word.front() != '/') word = "./" + word;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return {{}, Error::Failure(std::string("pipe: ") + std::strerror(errno))};
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  SpawnActions actions;
  if (!actions.ok() ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO) != 0) {
    return {{}, Error::Failure("prepare " + shell + ": cannot set up its standard streams")};
  }

  std::string arg0 = "bash", arg1 = "-c", arg2 = kShellScript, arg3 = "bash";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), word.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, shell.c_str(), actions.get(), nullptr, argv, environ);
  if (rc != 0) {
    return {{}, Error::Failure("start " + shell + ": " + std::strerror(rc))};
  }
  ChildProcess child(pid);
  write_end.reset();

  // The output is read only once the shell has ended and so has finished writing it. The
  // program itself never holds the pipe (its streams go to /dev/null), so the end of the pipe
  // comes as soon as the shell's background fork has redirected them.
  child.Wait();
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // what was read so far is the output
    }
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return {std::move(output), {}};
}

Result<std::string> execShellLinux(const std::string& path) {
  return execShellWith("/bin/bash", path);
}

void StartSubProcess(std::string_view path) {
  const std::string exec_path = GetAbsolutePath(path);
  LogLine("exec_path: " + exec_path + "\n");
  Result<std::string> shell = execShellLinux(exec_path);
  if (shell.err) LogFatal("Error during execShell(): " + shell.err.message());
  shell.value += '\n';
  std::fwrite(shell.value.data(), 1, shell.value.size(), stdout);
}

}  // namespace launcher
