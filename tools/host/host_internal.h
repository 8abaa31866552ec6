// How the reference host's servers are built and how they answer; shared by its transports.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/host_server.h"

namespace lxu::host {

// The callbacks with every empty one replaced by its default.
HostCallbacks WithDefaults(HostCallbacks callbacks);

// The socket transports' answer to one request object: the reply text, or nothing when the
// request cannot be understood (the connection is then closed without a reply).
std::optional<std::string> AnswerSocketRequest(const std::string& request,
                                               const HostCallbacks& callbacks);

Result<std::unique_ptr<HostServer>> StartSocketHost(const HostConfig& config,
                                                    HostCallbacks callbacks);
Result<std::unique_ptr<HostServer>> StartGrpcHost(const HostConfig& config,
                                                  HostCallbacks callbacks);

// The port of a contract: decimal digits only, at most 65535.
std::optional<unsigned short> ParsePort(const std::string& contract);

}  // namespace lxu::host
