/*
 * Builds the start-up settings in one pass; an unset password variable becomes empty text, which
 * SetProxyConfig treats as no password.
 */
#include "config/settings.h"
#include "platform/process_env.h"
#include "utils/directory_wrapper.h"

namespace lxu {

Settings InitSettings(int argc, const char* const* argv) {
  Settings settings;  // its proxy record starts empty
  settings.ExecuteDir = directory_wrapper::GetExecuteDir();
  const UpdateFlag flags = ParseFlags(argc, argv);
  SetCommonConfig(flags, settings);
  SetProxyConfig(flags, settings, platform::GetEnv(kProxyPasswordVariable).value_or(""));
  return settings;
}

}  // namespace lxu
