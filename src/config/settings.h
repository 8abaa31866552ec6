// The process-wide settings, filled once from the command line before any task starts and only
// read afterwards. Code takes them as `const Settings&`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  // Non-empty: the PEM file whose CAs https servers are verified against, instead of the system's.
  std::string CaFile;
};

// Copies the plain options (-ca-file into CaFile) into `settings`; AppStore is true exactly when -app-store is 1; Channel
// stays "stable" when -channel is empty. The -version value goes nowhere.
void SetCommonConfig(const UpdateFlag& flags, Settings& settings);

// The environment variable that may carry the proxy password instead of -pwd, which every local
// user can read on the command line of a running process; -pwd wins when both are given.
inline constexpr char kProxyPasswordVariable[] = "LXU_PROXY_PASSWORD";

// The proxy: enabled with scheme and address only when both are given; user and password stored
// only when both are given (whether or not the proxy is enabled). The password is -pwd, or
// `environmentPassword` (the value of kProxyPasswordVariable) when -pwd is empty.
void SetProxyConfig(const UpdateFlag& flags, Settings& settings,
                    std::string_view environmentPassword = {});

// The start-up step: the executable's folder, then the command line (which may end the process
// with status 2, or 0 for a help request), then the two steps above, the proxy password taken from
// kProxyPasswordVariable when -pwd is empty.
Settings InitSettings(int argc, const char* const* argv);

}  // namespace lxu
