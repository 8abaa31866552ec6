// For tests: a program started with pipes on its standard input (held open, never written) and
// standard output (collected), its standard error the test's own, killed and reaped if a test
// leaves it running. Every wait is bounded. The output's lines end in "\n" on every system (the
// Windows C runtime writes "\r\n" for it), so tests compare the same texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace lxu::testing {

class Program {
 public:
  // `environment`: NAME=value entries added to (or replacing those of) the test's environment.
  Program(const std::string& path, std::vector<std::string> args,
          const std::vector<std::string>& environment = {})
      : child_(path, args, {.environment = environment, .err = ChildStream::kInherit}) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return child_.started(); }
  long long pid() const { return child_.pid(); }

  // Reads standard output until it holds `text`; false after `limit` or at its end.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return child_.ReadUntil(
        ChildOutput::kStdout,
        [this, &text](const std::string&) { return output().find(text) != std::string::npos; },
        limit);
  }

  // Collects standard output for `duration`.
  void Collect(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline &&
           child_.ReadSome(ChildOutput::kStdout, std::chrono::milliseconds(20))) {
    }
  }

  // The exit status (128 + signal when killed), or nothing when it has not ended within `limit`.
  // Standard output is read meanwhile, so a child that writes a lot does not stall.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const int status = child_.Wait(std::chrono::milliseconds(0)); status >= 0) {
        // What it wrote just before it ended may still be in the pipe.
        child_.ReadToEnd(ChildOutput::kStdout, std::chrono::seconds(2));
        return status;
      }
      if (!started() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!child_.ReadSome(ChildOutput::kStdout, std::chrono::milliseconds(10))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // SIGINT and SIGTERM ask it to stop (on Windows, a Ctrl-C in its console); see ChildProcess.
  void Signal(int signal) { child_.Signal(signal); }
  const std::string& output() const {
    const std::string& raw = child_.text(ChildOutput::kStdout);
#ifdef _WIN32
    for (; seen_ < raw.size(); ++seen_) {
      if (raw[seen_] == '\r') {
        // Undecided until the next byte is in.
        if (seen_ + 1 == raw.size()) break;
        if (raw[seen_ + 1] == '\n') continue;
      }
      output_ += raw[seen_];
    }
    return output_;
#else
    return raw;
#endif
  }

 private:
  ChildProcess child_;
  // The output with "\r\n" as "\n", and how much of it has been looked at (Windows).
  mutable std::string output_;
  mutable std::size_t seen_ = 0;
};

}  // namespace lxu::testing
