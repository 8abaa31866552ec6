// The command line of lxu-server: options into ServerConfig, and its usage text.
#pragma once

#include <string>

#include "base/error.h"
#include "server/update_server.h"

namespace lxu::server {

struct ServerCommandLine {
  // Everything but the signing key, which comes from the build setting.
  ServerConfig config;
  bool help = false;
};

// Reads "--name value" or "--name=value" options (argv[0] is the program). --root is required;
// --port takes 0 to 65535, --timestamp-window 1 to 86400 (seconds), --max-client-connections 1 to
// 10000. Errors name the option; exit status 2.
Result<ServerCommandLine> ParseServerCommandLine(int argc, const char* const* argv);

std::string ServerUsage();

}  // namespace lxu::server
