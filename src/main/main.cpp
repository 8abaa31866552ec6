// lxupdater: keeps an installed client application up to date. Start-up order: settings from the
// command line, the update engine's state, the log; then the lifecycle takes over for good.
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "config/settings.h"
#include "infrastructure/ipc/communication.h"
#include "infrastructure/logger/slog.h"
#include "main/lifecycle.h"
#include "platform/arguments.h"
#include "platform/process_memory.h"
#include "platform/std_streams.h"
#include "platform/system_paths.h"
#include "update/key_stamp.h"
#include "update/program_version.h"
#include "update/self_update.h"
#include "update/update.h"
#include "update/update_ipc.h"
#include "utils/path.h"

int main(int argc, char** argv) {
  lxu::platform::PrepareStdStreams();
  lxu::platform::UseOneHeapForAllThreads();
  // The check a running updater makes of a new build before that takes its place.
  if (argc >= 2 && std::string_view(argv[1]) == "-self-test") {
    const std::vector<std::string> arguments = lxu::platform::Utf8Arguments(argc, argv);
    return lxu::RunSelfTest({arguments.begin() + 2, arguments.end()});
  }
  // As started, for a new build of the updater that takes over this process.
  static std::vector<std::string> started_with;

  // 1. Settings; a bad command line ends the process here (status 2, or 0 for help). Then the
  // proxy password goes from the command line, which every local user can read for as long as the
  // process runs.
  static const lxu::Settings settings = [argc, argv] {
    const std::vector<std::string> arguments = lxu::platform::Utf8Arguments(argc, argv);
    started_with = arguments;
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    lxu::Settings parsed = lxu::InitSettings(static_cast<int>(pointers.size()), pointers.data());
    lxu::platform::HideArguments(argc, argv, lxu::SecretArguments(arguments));
    return parsed;
  }();

  // 2. The update engine's state: install root, empty journal and plan. It lives as long as the
  // process, since the periodic job keeps using it. Keys a publisher stamped into this file replace
  // the build's; a stamp that cannot be read stops every update rather than trusting less.
  static const lxu::Result<lxu::ProgramKeys> keys = lxu::ProgramKeysFrom(
      lxu::OwnKeyStampBlock(), lxu::BuiltInReleaseKeys(), lxu::BuiltInRequestKey());
  const lxu::IpcEndpoint endpoint{settings.IpcProtocol, settings.IpcContract};
  static lxu::HostCalls host(endpoint);
  static const std::string program = [] {
    lxu::Result<std::string> path = lxu::platform::ExecutablePath();
    return path.ok() ? path.value : std::string();
  }();
  static lxu::SelfUpdater self_update(lxu::SelfUpdateOptions{
      .program = program,
      .arguments = started_with,
      .version = lxu::ProgramVersion(),
      .platform = std::string(lxu::ProgramPlatform()),
      .keys = keys.value.release_keys,
      .product = settings.Product,
      .appData = {},
      .installRoot = settings.ExecuteDir,
  });
  static lxu::UpdateEngine engine(settings, host, [] {
    lxu::EngineOptions options;
    options.releaseKeys = keys.value.release_keys;
    options.requestKey = keys.value.request_key;
    if (!program.empty()) options.selfUpdate = &self_update;
    return options;
  }());
  lxu::UpdateTasks update_tasks{.Execute =
                                    [] {
                                      // After "update start", which opens every run's log.
                                      lxu::Log().Infof("lxupdater version %s (%s)",
                                                       lxu::ProgramVersion(),
                                                       lxu::ProgramPlatform());
                                      if (!program.empty())
                                        lxu::FinishInterruptedSwap(program, settings.Product, {});
                                      engine.Execute();
                                    },
                                .Extract = [] { engine.Extract(); }};
  if (!keys.ok()) {
    const auto refuse = [] {
      lxu::Log().Errorf("no updates: stamped release keys unusable: %v", keys.err);
    };
    update_tasks = lxu::UpdateTasks{.Execute = refuse, .Extract = refuse};
  }

  // 3. The log. Nothing writes to it before this point.
  lxu::logger& log = lxu::Initialize(lxu::BuildLogPath(settings.Product));
  if (keys.ok() && keys.value.stamped) {
    std::string ids;
    for (const lxu::ReleaseKey& key : keys.value.release_keys)
      ids += (ids.empty() ? "" : ", ") + key.id;
    log.Infof("release keys stamped into this program: %s", ids);
  }

  lxu::Lifecycle lifecycle(
      settings, log, [endpoint] { return lxu::NewClient(endpoint); }, std::move(update_tasks));
  lifecycle.Run();
}
