// lxu-server: the reference update server (see ServerUsage()).
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "server/server_command_line.h"
#include "server/update_server.h"

int main(int argc, char** argv) {
  using namespace lxu::server;
  auto line = ParseServerCommandLine(argc, argv, std::getenv(kRequestKeyVariable));
  if (!line.ok()) {
    std::fprintf(stderr, "lxu-server: %s\n\n%s", line.err.message().c_str(), ServerUsage().c_str());
    return 2;
  }
  if (line.value.help) {
    std::fputs(ServerUsage().c_str(), stdout);
    return 0;
  }
  ServerConfig config = line.value.config;
  // The key shared with the updater: given to this run, or the build setting. Never printed.
  if (config.sign_key.empty()) config.sign_key = LXU_REQUEST_SIGN_KEY;

  // Blocked before the server's threads start, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  UpdateServer server(config, [](std::string_view log_line) {
    std::fwrite(log_line.data(), 1, log_line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (lxu::Error err = server.Start(); !err.ok()) {
    std::fprintf(stderr, "lxu-server: %s\n", err.message().c_str());
    return 1;
  }
  // An IPv6 address goes in brackets in a URL.
  const bool v6 = config.host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d\n", v6 ? "[" : "", config.host.c_str(), v6 ? "]" : "",
              server.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  server.Stop();
  return 0;
}
