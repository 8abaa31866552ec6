// sdk_host: the smallest host application on the installed host SDK. It starts the host server on
// TCP port 0, checks that the contract it would hand to LxUpdater is the port actually bound, and
// stops it. Exit status 0 when all of that worked.
#include <charconv>
#include <cstdio>
#include <string>

#include "host/host_server.h"

int main() {
  lxu::host::HostConfig config;
  config.transport = lxu::host::Transport::kTcp;
  config.contract = "0";
  auto started = lxu::host::HostServer::Start(config, lxu::host::HostCallbacks{});
  if (!started.ok() || !started.value) {
    std::fprintf(stderr, "sdk_host: start: %s\n", started.err.ToString().c_str());
    return 1;
  }
  auto& server = started.value;
  const std::string contract = server->contract();
  int port = 0;
  const auto [end, ec] = std::from_chars(contract.data(), contract.data() + contract.size(), port);
  server->Stop();
  if (ec != std::errc() || end != contract.data() + contract.size() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "sdk_host: the contract '%s' is not a bound port\n", contract.c_str());
    return 1;
  }
  std::printf("sdk_host: served the host channel on port %d\n", port);
  return 0;
}
