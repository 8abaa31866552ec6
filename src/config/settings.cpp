#include "config/settings.h"

namespace lxu {

void SetCommonConfig(const UpdateFlag& flags, Settings& settings) {
  settings.Product = flags.ProductOption;
  settings.UpdateUrl = flags.UpdateUrlOption;
  settings.SaveCount = flags.SaveCountOption;
  settings.Startup = flags.StartupOption;
  settings.IpcContract = flags.IpcContract;
  settings.IpcProtocol = flags.IpcProtocol;
  settings.Mac = flags.MacOption;
  settings.Handle = flags.HandleOption;
  settings.AppStore = flags.AppStoreOption == 1;
  settings.SkipVersion = flags.SkipVersionOption;
  if (!flags.ChannelOption.empty()) settings.Channel = flags.ChannelOption;
  settings.CaFile = flags.CaFileOption;
}

void SetProxyConfig(const UpdateFlag& flags, Settings& settings,
                    std::string_view environmentPassword) {
  ProxyConfig& proxy = settings.Proxy;
  if (!flags.SchemeOption.empty() && !flags.ProxyDnsOption.empty()) {
    proxy.Enable = true;
    proxy.Scheme = flags.SchemeOption;
    proxy.DNS = flags.ProxyDnsOption;
  }
  const std::string_view password =
      flags.PwdOption.empty() ? environmentPassword : std::string_view(flags.PwdOption);
  if (!flags.UserOption.empty() && !password.empty()) {
    proxy.User = flags.UserOption;
    proxy.Password = password;
  }
}

}  // namespace lxu
