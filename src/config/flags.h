// The seventeen command-line options of LxUpdater and their parsed values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_set.h"

namespace lxu {

// The parsed value of each option, in the options' order; every default is empty or 0.
struct UpdateFlag {
  std::string ProductOption;          // -product
  std::string UpdateUrlOption;        // -url
  std::intptr_t SaveCountOption = 0;  // -save-count
  std::string StartupOption;          // -startup
  std::intptr_t IpcProtocol = 0;      // -ipc-protocol
  std::string IpcContract;            // -ipc-contract
  std::string VerOption;              // -version (accepted, used by nothing)
  std::string MacOption;              // -mac
  std::intptr_t HandleOption = 0;     // -handle
  std::string SchemeOption;           // -scheme
  std::string ProxyDnsOption;         // -proxy-dns
  std::string UserOption;             // -user
  std::string PwdOption;              // -pwd
  std::intptr_t AppStoreOption = 0;   // -app-store
  std::string SkipVersionOption;      // -skip-version
  std::string ChannelOption;          // -channel
  std::string CaFileOption;           // -ca-file
};

// What -h says about -ca-file.
inline constexpr char kCaFileUsage[] =
    "PEM file of CA certificates: https servers are verified against these CAs only, instead of "
    "the system's (Linux: libcurl's CA bundle and folder; Windows: the Windows root store); "
    "a file that cannot be read stops every request";

struct FlagsParse {
  UpdateFlag flags;
  ParseOutcome outcome;
  std::string usage;  // the usage listing for `program`
};

// Parses `args` (the arguments after the program's name) with the seventeen options registered.
// Does not print or exit.
FlagsParse ParseFlags(std::string_view program, const std::vector<std::string>& args);

// Where the command line `arguments` (the program's name first, as given to the process) holds
// the value of -pwd, to be hidden from other processes once the settings have it. Empty for a
// command line that does not parse.
std::vector<platform::ArgumentSpan> SecretArguments(const std::vector<std::string>& arguments);

// The process's command line: on a bad one the message and the usage go to standard error and the
// process exits with status 2; on -h or -help the usage goes there and it exits with status 0.
UpdateFlag ParseFlags(int argc, const char* const* argv);

}  // namespace lxu
