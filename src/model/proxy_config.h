// The HTTP proxy settings, filled once from the command line.
#pragma once

#include <string>

namespace lxu {

struct ProxyConfig {
  // True only when both a scheme and a proxy address were given.
  bool Enable = false;
  std::string Scheme;
  // Host, optionally with port.
  std::string DNS;
  std::string User;
  // Never logged.
  std::string Password;
};

}  // namespace lxu
