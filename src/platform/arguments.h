// The command line as UTF-8 texts, whatever code page the system would hand the program.
#pragma once

#include <string>
#include <vector>

namespace lxu::platform {

// The program's arguments, the program name first. On POSIX these are `argv` as given; on Windows
// they are read from the wide command line, so names outside the ANSI code page survive.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace lxu::platform
