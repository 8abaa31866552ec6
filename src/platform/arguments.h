// The command line as UTF-8 texts, whatever code page the system would hand the program; and the
// hiding of values (a password) that other processes could otherwise read from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lxu::platform {

// The program's arguments, the program name first. On POSIX these are `argv` as given; on Windows
// they are read from the wide command line, so names outside the ANSI code page survive.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// A value inside the command line: argument `index` (the program name is 0) from its character
// `offset` to its end. The characters before `offset` are ASCII ("-pwd=").
struct ArgumentSpan {
  std::size_t index = 0;
  std::size_t offset = 0;
  bool operator==(const ArgumentSpan&) const = default;
};

// Overwrites each span with '*' in the command line that other processes can read, in place and
// keeping its length. POSIX: the bytes of `argv` (what /proc/<pid>/cmdline and ps show). Windows:
// the command line of the process parameters (GetCommandLineW, what other processes read), the
// narrow copy (GetCommandLineA) and `argv`. Spans outside the arguments are passed over.
void HideArguments(int argc, char** argv, const std::vector<ArgumentSpan>& spans);

// Where each argument of a Windows command line comes from, split the way CommandLineToArgvW and
// the C runtime split it (the program name up to a space or within quotes; then "" and backslash
// rules): for each argument, the position in `line` of each of its characters. Pure, so it is
// built and tested everywhere.
std::vector<std::vector<std::size_t>> WindowsArgumentPositions(std::wstring_view line);
std::vector<std::vector<std::size_t>> WindowsArgumentPositions(std::string_view line);

}  // namespace lxu::platform
