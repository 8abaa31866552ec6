// The process-wide settings, filled once from the command line before any task starts and only
// read afterwards. Code takes them as `const Settings&`.
#pragma once

#include <cstdint>
#include <string>

#include "config/flags.h"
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
  // The release channel that a build with release keys accepts manifests of.
  std::string Channel = "stable";
  ProxyConfig Proxy;
};

// Copies the plain options into `settings`; AppStore is true exactly when -app-store is 1; Channel
// stays "stable" when -channel is empty. The -version value goes nowhere.
void SetCommonConfig(const UpdateFlag& flags, Settings& settings);

// The proxy: enabled with scheme and address only when both are given; user and password stored
// only when both are given (whether or not the proxy is enabled).
void SetProxyConfig(const UpdateFlag& flags, Settings& settings);

// The start-up step: the executable's folder, then the command line (which may end the process
// with status 2, or 0 for a help request), then the two steps above.
Settings InitSettings(int argc, const char* const* argv);

}  // namespace lxu
