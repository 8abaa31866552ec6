// Bounded waits for what another thread or process has still to write. A server logs a request
// after its answer has left (nginx, cpp-httplib's logger), a child process writes its files on its
// own schedule: a test that reads at once, the moment its client returns, races the writer, and
// loses on a loaded machine. These poll every 10 ms until what the test expects is there, and
// give up at a deadline of the caller's.
//
// An absence ("no request for X", "exactly one line") is only sound once the record is complete
// up to the point that matters: check it after a positive wait for the last thing expected, or
// after the writer has ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace lxu::testing {

// Polls `done` until it holds or `limit` passes; true when it held.
template <typename F>
bool PollUntil(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Awaited {
  bool held = false;  // `done` held before the deadline
  std::string text;   // the last text read, for the failure message and the further checks
};

// Reads `read()` until `done` holds for what it returned, or `limit` passes.
Awaited WaitForText(const std::function<std::string()>& read,
                    const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit);

// The same for the whole content of the file at `path` (a file not there yet reads as "").
Awaited WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit);

// The file's content once it holds `part`.
Awaited WaitForFileToHold(const std::string& path, const std::string& part,
                          std::chrono::milliseconds limit);

}  // namespace lxu::testing
