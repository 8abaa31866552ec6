/*
 * Decodes requests from the socket transports, runs the matching callback and encodes its reply,
 * and picks the transport when a host starts. HostServer::Start fills empty callbacks before
 * handing them on, so AnswerSocketRequest can call each one without a check.
 */
#include "host/host_server.h"

#include <charconv>

#include "base/json.h"
#include "base/sprintf.h"
#include "host_internal.h"

namespace lxu::host {

HostCallbacks WithDefaults(HostCallbacks callbacks) {
  // Calling an empty std::function throws std::bad_function_call, so each one gets a default here.
  if (!callbacks.keep_alive) callbacks.keep_alive = [] {};
  if (!callbacks.get_version) callbacks.get_version = [] { return std::string("1.0.0.0"); };
  if (!callbacks.can_update)
    callbacks.can_update = [](const UpdateRequest&) { return UpdateOption::Now; };
  if (!callbacks.store_update)
    callbacks.store_update = [](const UpdateRequest&) { return UpdateOption::Now; };
  if (!callbacks.progress) callbacks.progress = [](const ProgressRequest&) {};
  if (!callbacks.completed) callbacks.completed = [] {};
  return callbacks;
}

// Decodes in two steps: the outer object gives the method, and its Data string is itself JSON,
// parsed only where a payload is needed. nullopt means there is no reply to send; no callback has
// run in that case.
std::optional<std::string> AnswerSocketRequest(const std::string& request,
                                               const HostCallbacks& callbacks) {
  Result<UpdateMessage> message = Deserialize<UpdateMessage>(request);
  if (!message.ok()) return std::nullopt;
  const std::string& data = message.value.Data;
  // Acknowledgements need at least one byte; an empty object is the plainest.
  const std::string kAck = "{}";
  switch (message.value.Method) {
    case NotifyMethod::KeepAlive:
      callbacks.keep_alive();
      return kAck;
    case NotifyMethod::GetVersion:
      return Serialize(VersionReply{callbacks.get_version()}, {.escape_html = true}).value;
    case NotifyMethod::CanUpdate:
    case NotifyMethod::StoreUpdate: {
      Result<UpdateRequest> payload = Deserialize<UpdateRequest>(data);
      if (!payload.ok()) return std::nullopt;
      // Both methods share payload and reply types, so only the callback differs. It runs on the
      // calling thread, and the reply waits for it.
      const auto& answer = message.value.Method == NotifyMethod::CanUpdate ? callbacks.can_update
                                                                           : callbacks.store_update;
      return Serialize(UpdateReply{answer(payload.value)}).value;
    }
    case NotifyMethod::Progress: {
      Result<ProgressRequest> payload = Deserialize<ProgressRequest>(data);
      if (!payload.ok()) return std::nullopt;
      callbacks.progress(payload.value);
      return kAck;
    }
    case NotifyMethod::Completed:
      callbacks.completed();
      return kAck;
  }
  // Reached when the number matches no enumerator, such as method 9.
  return std::nullopt;
}

std::optional<unsigned short> ParsePort(const std::string& contract) {
  unsigned value = 0;
  const char* end = contract.data() + contract.size();
  const auto [ptr, ec] = std::from_chars(contract.data(), end, value);
  // The whole text must be the number: "80 " stops before the space, "-1" fails because the type
  // is unsigned, and "65536" parses but exceeds the range. "0" passes.
  if (contract.empty() || ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

Result<std::unique_ptr<HostServer>> HostServer::Start(const HostConfig& config,
                                                      HostCallbacks callbacks) {
  switch (config.transport) {
    case Transport::kTcp:
    case Transport::kUnix:
      return StartSocketHost(config, WithDefaults(std::move(callbacks)));
    case Transport::kGrpc:
      return StartGrpcHost(config, WithDefaults(std::move(callbacks)));
  }
  return {nullptr, Errorf("unknown transport %d", static_cast<int>(config.transport))};
}

}  // namespace lxu::host
