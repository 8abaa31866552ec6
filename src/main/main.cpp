// lxupdater: keeps an installed client application up to date. Start-up order: settings from the
// command line, the update engine's state, the log; then the lifecycle takes over for good.
#include <string>
#include <vector>

#include "config/settings.h"
#include "infrastructure/ipc/communication.h"
#include "infrastructure/logger/slog.h"
#include "main/lifecycle.h"
#include "platform/arguments.h"
#include "platform/process_memory.h"
#include "platform/std_streams.h"
#include "update/update.h"
#include "update/update_ipc.h"
#include "utils/path.h"

int main(int argc, char** argv) {
  lxu::platform::PrepareStdStreams();
  lxu::platform::UseOneHeapForAllThreads();

  // 1. Settings; a bad command line ends the process here (status 2, or 0 for help). Then the
  // proxy password goes from the command line, which every local user can read for as long as the
  // process runs.
  static const lxu::Settings settings = [argc, argv] {
    const std::vector<std::string> arguments = lxu::platform::Utf8Arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    lxu::Settings parsed = lxu::InitSettings(static_cast<int>(pointers.size()), pointers.data());
    lxu::platform::HideArguments(argc, argv, lxu::SecretArguments(arguments));
    return parsed;
  }();

  // 2. The update engine's state: install root, empty journal and plan. It lives as long as the
  // process, since the periodic job keeps using it.
  const lxu::IpcEndpoint endpoint{settings.IpcProtocol, settings.IpcContract};
  static lxu::HostCalls host(endpoint);
  static lxu::UpdateEngine engine(settings, host);
  lxu::UpdateTasks update_tasks{.Execute = [] { engine.Execute(); }, .Extract = [] { engine.Extract(); }};

  // 3. The log. Nothing writes to it before this point.
  lxu::logger& log = lxu::Initialize(lxu::BuildLogPath(settings.Product));

  lxu::Lifecycle lifecycle(
      settings, log, [endpoint] { return lxu::NewClient(endpoint); }, std::move(update_tasks));
  lifecycle.Run();
}
