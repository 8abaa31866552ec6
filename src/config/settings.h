// The process-wide settings, filled once from the command line before any task starts and only
// read afterwards. Code takes them as `const Settings&`.
#pragma once

#include <cstdint>
#include <string>

#include "model/proxy_config.h"

namespace lxu {

struct Settings {
  std::string ExecuteDir;
  std::string Product;
  std::string UpdateUrl;
  std::intptr_t SaveCount = 0;
  // Non-empty: a host is running and is supervised and asked.
  std::string Startup;
  std::intptr_t IpcProtocol = 0;
  std::string IpcContract;
  std::string Mac;
  // 1 selects the stored-plan mode.
  std::intptr_t Handle = 0;
  bool AppStore = false;
  std::string SkipVersion;
  ProxyConfig Proxy;
};

}  // namespace lxu
