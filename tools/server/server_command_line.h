// The command line of lxu-server: options into ServerConfig, and its usage text.
#pragma once

#include <string>

#include "base/error.h"
#include "server/update_server.h"

namespace lxu::server {

struct ServerCommandLine {
  // config.sign_key is the request key given by --request-key or the environment, or empty when
  // neither gave one (the caller then uses the build's key).
  ServerConfig config;
  bool help = false;
};

// The environment variable that may hold the request key, so that it need not appear in the
// process list.
inline constexpr char kRequestKeyVariable[] = "LXU_REQUEST_KEY";

// Reads "--name value" or "--name=value" options (argv[0] is the program). --root is required;
// --port takes 0 to 65535, --timestamp-window 1 to 86400 (seconds), --max-client-connections 1 to
// 10000. The request key is --request-key or else `key_from_environment` (the value of
// kRequestKeyVariable; null or empty: not given), and must pass CheckRequestKey. Errors name the
// option but never repeat a key; exit status 2.
Result<ServerCommandLine> ParseServerCommandLine(int argc, const char* const* argv,
                                                 const char* key_from_environment = nullptr);

std::string ServerUsage();

}  // namespace lxu::server
