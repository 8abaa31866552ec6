// For tests: a real program started with its standard streams connected as the test asks, read
// from and written to with time limits, and killed and reaped if the test leaves it running. The
// same on POSIX and on Windows. One thread uses a ChildProcess at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lxu::testing {

// How one standard stream of the child is connected.
enum class ChildStream : int {
  kPipe = 0,        // a pipe to the test
  kBrokenPipe = 1,  // output streams only: a pipe whose reading end is closed before the start
  kNull = 2,        // /dev/null, NUL on Windows
  kInherit = 3,     // the test's own
  kNone = 4,        // none at all: closed on POSIX, no handle on Windows
};

struct ChildOptions {
  // NAME=value entries added to, or replacing those of, the test's environment.
  std::vector<std::string> environment{};
  // Empty: the test's working directory.
  std::string working_directory{};
  ChildStream in = ChildStream::kPipe;
  ChildStream out = ChildStream::kPipe;
  ChildStream err = ChildStream::kPipe;
  // POSIX: the child's file-mode creation mask (unset: the test's). Windows has none.
  std::optional<unsigned> umask{};
};

enum class ChildOutput : int { kStdout = 1, kStderr = 2 };

class ChildProcess {
 public:
  // Starts `program` (a path; no search) with `args` after it. UTF-8 throughout; on Windows the
  // arguments are quoted so that the child's C runtime splits them back exactly, and a program
  // path without an extension gets ".exe". On failure started() is false and start_error() says
  // why.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               ChildOptions options = {});
  // Kills the child if it still runs, reaps it and closes the pipes.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // The child's process id, or -1 when it was not started.
  long long pid() const;
  const std::string& start_error() const { return start_error_; }

  // Reads `stream` (a kPipe one) until `done` holds for everything read from it so far, the
  // stream ends or `limit` passes; true when `done` holds.
  bool ReadUntil(ChildOutput stream, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit);
  // Reads `stream` until it ends; false when it has not ended within `limit`.
  bool ReadToEnd(ChildOutput stream, std::chrono::milliseconds limit);
  // Reads what arrives within `limit`, returning as soon as anything does; false once the stream
  // has ended.
  bool ReadSome(ChildOutput stream, std::chrono::milliseconds limit);
  // Everything read from the stream so far.
  const std::string& text(ChildOutput stream) const;

  // Writes all of `data` to standard input; false when it is not all taken within `limit` or
  // the child no longer reads. Never raises SIGPIPE in the test.
  bool Write(std::string_view data, std::chrono::milliseconds limit);
  // Closes standard input: the child reads its end.
  void CloseStdin();

  // The exit status, or -1 when the child has not ended within `limit`. On POSIX a child ended
  // by a signal gives 128 + the signal's number; on Windows a killed child gives 137 too.
  int Wait(std::chrono::milliseconds limit);
  bool Running() { return Wait(std::chrono::milliseconds(0)) < 0; }

  // Asks the child to stop, as Ctrl-C or a service manager would: SIGINT or SIGTERM on POSIX;
  // on Windows both are a Ctrl-C in the child's own console (every child gets one, without a
  // window), which console programs take as the request to stop. False when it cannot be sent.
  bool Interrupt();
  bool Terminate();
  // POSIX: sends `signal`. Windows: SIGINT and SIGTERM as above, any other number kills.
  bool Signal(int signal);
  // SIGKILL / TerminateProcess; returns at once (Wait() reaps).
  void Kill();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  std::string start_error_;
  std::string out_text_;
  std::string err_text_;
  int status_ = -1;
};

}  // namespace lxu::testing
