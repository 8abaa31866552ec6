// lxupdater: keeps an installed client application up to date. Start-up order: settings from the
// command line, the update engine's state, the log; then the lifecycle takes over for good.
#include "config/settings.h"
#include "infrastructure/ipc/communication.h"
#include "infrastructure/logger/slog.h"
#include "main/lifecycle.h"
#include "platform/std_streams.h"
#include "utils/path.h"

namespace {

// PLACEHOLDER until the update engine is wired in: the update task ends at once and writes
// nothing. Replace with the engine's Execute and Extract.
lxu::UpdateTasks NoUpdateEngineWiredYet() {
  return lxu::UpdateTasks{.Execute = [] {}, .Extract = [] {}};
}

}  // namespace

int main(int argc, char** argv) {
  lxu::platform::PrepareStdStreams();

  // 1. Settings; a bad command line ends the process here (status 2, or 0 for help).
  const lxu::Settings settings = lxu::InitSettings(argc, argv);

  // 2. The update engine's state (install root, journal, current record) comes with the engine.
  lxu::UpdateTasks update_tasks = NoUpdateEngineWiredYet();

  // 3. The log. Nothing writes to it before this point.
  lxu::logger& log = lxu::Initialize(lxu::BuildLogPath(settings.Product));

  const lxu::IpcEndpoint endpoint{settings.IpcProtocol, settings.IpcContract};
  lxu::Lifecycle lifecycle(
      settings, log, [endpoint] { return lxu::NewClient(endpoint); }, std::move(update_tasks));
  lifecycle.Run();
}
