/*
 * Runs a private nginx for a test. Start makes a temporary prefix folder, fills the sample
 * configuration's placeholders through RenderNginxConfig and launches nginx on a port that was
 * free a moment before, with up to three tries. The NginxServer it returns owns both the process
 * and the folder, so Stop ends just the process, and the logs stay readable until the destructor
 * removes the folder.
 */
#include "server/nginx_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sprintf.h"

namespace lxu::server::testing {
namespace fs = std::filesystem;
namespace {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string NginxTemplatePath() { return LXU_NGINX_TEMPLATE; }
std::string NginxProgram() { return LXU_NGINX_PROGRAM; }

Result<std::string> RenderNginxConfig(const std::string& template_path, int port,
                                      const std::string& root) {
  Result<std::string> result;
  std::ifstream in(template_path, std::ios::binary);
  if (!in) {
    result.err = Errorf("cannot read %s", template_path);
    return result;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string config = ReplaceAll(text.str(), "@LXU_PORT@", std::to_string(port));
  config = ReplaceAll(std::move(config), "@LXU_ROOT@", root);
  // The directive belongs to the top level of the configuration, so it goes in front of everything
  // else.
  if (::geteuid() == 0) config = "user root;\n" + config;
  result.value = std::move(config);
  return result;
}

Result<std::unique_ptr<NginxServer>> NginxServer::Start(const std::string& root,
                                                        std::chrono::milliseconds wait) {
  Result<std::unique_ptr<NginxServer>> result;
  std::unique_ptr<NginxServer> server(new NginxServer());
  std::string pattern = (fs::temp_directory_path() / "lxu-nginx-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `pattern`, so prefix_ is set only after it
  // succeeds. From then on an early return destroys `server`, which removes the folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    result.err = Error("cannot create the nginx prefix folder");
    return result;
  }
  server->prefix_ = pattern;
  // nginx takes a relative root from its own prefix, not from the caller's working folder.
  const std::string absolute_root = fs::absolute(root).string();
  std::string last_log;
  // The port was free when chosen; another process may take it first, so try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port.ok()) {
      result.err = std::move(port.err);
      return result;
    }
    auto config = RenderNginxConfig(NginxTemplatePath(), port.value, absolute_root);
    if (!config.ok()) {
      result.err = std::move(config.err);
      return result;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(server->prefix_ + "/nginx.conf", std::ios::binary | std::ios::trunc)
        << config.value;
    const std::string log = server->prefix_ + "/stderr.log";
    auto process = StartListening(
        {NginxProgram(), "-p", server->prefix_ + "/", "-c", "nginx.conf", "-g", "daemon off;"}, log,
        port.value, wait);
    if (process.ok()) {
      server->port_ = port.value;
      server->process_ = std::move(process.value);
      result.value = std::move(server);
      return result;
    }
    // Read now, because the prefix folder and both logs go when the failed fixture is destroyed.
    last_log = ReadAll(log) + ReadAll(server->prefix_ + "/error.log");
  }
  result.err = Errorf("nginx did not start: %s", last_log);
  return result;
}

NginxServer::~NginxServer() {
  // The process ends before its folder goes.
  process_.reset();
  std::error_code ec;
  fs::remove_all(prefix_, ec);
}

bool NginxServer::Stop(std::chrono::milliseconds wait) { return process_->Stop(SIGQUIT, wait) == 0; }

std::string NginxServer::base_url() const { return Sprintf("http://127.0.0.1:%d", port_); }

}  // namespace lxu::server::testing
