/*
 * Carries the update engine's requests to the host, one short-lived client per call. A call gets a
 * client from the stored factory, runs one operation on it and drops it on return, so the calls
 * share only the factory. The two update questions go through one helper that turns a failure into
 * Skip plus the error, while progress and completion report nothing back to the caller.
 */
#include "update/update_ipc.h"

#include <utility>

#include "base/logger.h"

namespace lxu {
namespace {

// canUpdate and storeUpdate differ only in their log lines and the level of the failure line.
struct UpdateCallLines {
  std::string_view start;
  std::string_view end;
  std::string_view fail;
  Level fail_level;
};

// The start and end lines frame the exchange whatever happens, so there is no early return. When
// no client can be made only the client error is logged between them; `lines.fail` is for a client
// that was made but whose notice failed.
Result<UpdateOption> AskHost(const HostCalls::ClientFactory& factory, const UpdateCallLines& lines,
                             Result<UpdateOption> (Communication::*notify)(bool,
                                                                           const std::string&),
                             std::intptr_t force, const std::string& version) {
  Log().Info(lines.start);
  Result<UpdateOption> result;
  Result<std::unique_ptr<Communication>> client = factory();
  if (!client.ok()) {
    Log().Errorf("new ipc client error: %v", client.err);
    result = {UpdateOption::Skip, std::move(client.err)};
  } else {
    result = ((*client.value).*notify)(force == 1, version);
    if (!result.ok()) {
      Log().Write(lines.fail_level, Sprintf(lines.fail, result.err));
      // Overrides whatever value came with the error, so a caller that looks at the value alone
      // reads Skip.
      result.value = UpdateOption::Skip;
    }
  }
  Log().Info(lines.end);
  return result;
}

}  // namespace

// The endpoint is captured by value, so the factory stays usable after the constructor's argument
// is gone.
HostCalls::HostCalls(IpcEndpoint endpoint)
    : factory_([endpoint = std::move(endpoint)] { return NewClient(endpoint); }) {}

Result<std::string> HostCalls::getVersion() {
  Result<std::unique_ptr<Communication>> client = factory_();
  if (!client.ok()) {
    Log().Errorf("new ipc client error: %v", client.err);
    return {{}, std::move(client.err)};
  }
  Result<std::string> version = client.value->GetVersion();
  // An empty version without an error falls through too: the warning then prints <nil> and the
  // caller gets an empty result that is still ok.
  if (version.ok() && !version.value.empty()) return version;
  Log().Warnf("get version fail: %v", version.err);
  return {{}, std::move(version.err)};
}

Result<UpdateOption> HostCalls::canUpdate(std::intptr_t force, const std::string& version) {
  static constexpr UpdateCallLines kLines{"can update request start", "can update request end",
                                          "can update notify error: %v", Level::kError};
  return AskHost(factory_, kLines, &Communication::CanUpdateNotify, force, version);
}

Result<UpdateOption> HostCalls::storeUpdate(std::intptr_t force, const std::string& version) {
  static constexpr UpdateCallLines kLines{"store update request start", "store update request end",
                                          "store update fail: %v", Level::kWarn};
  return AskHost(factory_, kLines, &Communication::StoreUpdateNotify, force, version);
}

void HostCalls::progress(const ProgressRequest& request) {
  Result<std::unique_ptr<Communication>> client = factory_();
  if (!client.ok()) return;
  client.value->ProgressNotify(request);
}

void HostCalls::completed() {
  Result<std::unique_ptr<Communication>> client = factory_();
  if (!client.ok()) {
    Log().Errorf("new ipc client error: %v", client.err);
    return;
  }
  client.value->CompletedNotify();
}

}  // namespace lxu
