// The process's standard streams at the system level: made safe once at start-up, then written and
// read without any library buffering, so a record is on its way when the call returns.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace lxu::platform {

// Opens the null device on each of standard input, output and error that is closed, so that no
// file opened later takes its number (a log file would otherwise also receive what goes to
// standard output), and makes a write to a pipe whose reader is gone fail with an error instead of
// ending the process. Call once, first thing in the entry point.
void PrepareStdStreams();

// Writes all of `data` to standard output, retrying short and interrupted writes. On failure the
// error; what was written stays written.
Error WriteStdout(std::string_view data);

// One read of at most `size` bytes from standard input.
struct StdinRead {
  std::size_t count = 0;  // bytes read
  bool eof = false;       // end of input (no bytes, no error)
  Error err;              // any other failure
};
StdinRead ReadStdin(char* buffer, std::size_t size);

}  // namespace lxu::platform
