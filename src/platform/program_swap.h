// What the updater needs to put a new copy of itself in place and hand the process over to it:
// running a candidate program once under a time bound, marking a file executable, swapping the
// program file, and starting the new program in the running one's place.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace lxu::platform {

struct BoundedRun {
  // The exit status; -1 when it was killed or did not exit normally.
  int status = -1;
  bool timed_out = false;
  // Standard output, at most `max_output` bytes (the rest is read and dropped).
  std::string output;
};

// Runs `program` with `arguments` (not counting the program itself), standard input empty,
// standard error discarded, standard output collected. Killed once `limit` has passed. The error
// is for a program that could not be started at all.
Result<BoundedRun> RunBounded(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds limit, std::size_t max_output);

// Gives the owner, group and others the right to run `path` (POSIX); nothing on Windows.
Error MakeExecutable(const std::string& path);

// Makes `keep` a second name of the program file `program` (POSIX: a hard link, so the running
// program keeps its name until `staged` replaces it) and then renames `staged` over `program`.
// Windows cannot replace a running program's file: it is renamed to `keep` first, then `staged`
// moved into its name. Either way a file of the program's name exists before and after.
Error LinkAside(const std::string& program, const std::string& keep);
Error MoveInto(const std::string& staged, const std::string& program);

// Starts `program` in this process's place with `arguments` (argv[0] included). POSIX: exec, so
// the process id, standard streams and the host's supervision carry on; returns only on failure.
// Windows: a new process with the same command line and inherited standard handles, then this
// process ends at once.
Error TakeOver(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace lxu::platform
