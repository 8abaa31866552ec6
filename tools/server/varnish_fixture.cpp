/*
 * Renders a configuration template with the backend's port, runs varnishd on it as a child process
 * and hands the caller an object that owns both the process and its temporary folder. Start builds
 * that object step by step, so an early return destroys it and the destructor clears whatever
 * exists by then.
 */
#include "server/varnish_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"

namespace lxu::server::testing {
namespace fs = std::filesystem;
namespace {

// A file that can't be opened yields an empty string, so Start reports an unreadable template as a
// missing marker.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string VarnishTemplatePath() { return LXU_VARNISH_TEMPLATE; }
std::string VarnishProgram() { return LXU_VARNISH_PROGRAM; }

Result<std::unique_ptr<VarnishServer>> VarnishServer::Start(int backend_port,
                                                            std::chrono::milliseconds wait) {
  Result<std::unique_ptr<VarnishServer>> result;
  std::unique_ptr<VarnishServer> server(new VarnishServer());
  std::string pattern = (fs::temp_directory_path() / "lxu-varnish-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so pattern then holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    result.err = Error("cannot create the varnish folder");
    return result;
  }
  server->folder_ = pattern;
  std::string config = ReadAll(VarnishTemplatePath());
  const std::string marker = "@LXU_BACKEND_PORT@";
  if (config.find(marker) == std::string::npos) {
    result.err = Errorf("no %s in %s", marker, VarnishTemplatePath());
    return result;
  }
  const std::string port_text = std::to_string(backend_port);
  // The search resumes after the inserted digits: with port 8080 and a marker at offset 100, it
  // continues from 104.
  for (size_t at = config.find(marker); at != std::string::npos;
       at = config.find(marker, at + port_text.size())) {
    config.replace(at, marker.size(), port_text);
  }
  const std::string vcl = server->folder_ + "/lxu-cdn.vcl";
  // The temporary stream closes at the end of this statement, so the file is flushed before
  // varnishd reads it.
  std::ofstream(vcl, std::ios::binary | std::ios::trunc) << config;
  std::string last_log;
  // Another process can take a free port before varnishd binds it, so each attempt asks for a new
  // one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port.ok()) {
      result.err = std::move(port.err);
      return result;
    }
    // Its own working folder, no management port, one small cache in memory; in the foreground,
    // so that the fixture owns the process. As root, without dropping privileges (-j none): the
    // folder is private to this test.
    std::vector<std::string> argv = {VarnishProgram(), "-n", server->folder_ + "/work", "-a",
                                     Sprintf("127.0.0.1:%d", port.value), "-f", vcl, "-s",
                                     "malloc,32m", "-F", "-T", "none"};
    if (::geteuid() == 0) {
      argv.push_back("-j");
      argv.push_back("none");
    }
    const std::string log = server->folder_ + "/varnishd.log";
    auto process = StartListening(argv, log, port.value, wait);
    if (process.ok()) {
      server->port_ = port.value;
      server->process_ = std::move(process.value);
      result.value = std::move(server);
      return result;
    }
    // The log is copied now because the folder goes away when Start returns an error.
    last_log = process.err.message() + ": " + ReadAll(log);
  }
  result.err = Errorf("varnishd did not start: %s", last_log);
  return result;
}

VarnishServer::~VarnishServer() {
  // process_ is null when Start failed before a successful launch.
  if (process_) process_->Stop(SIGTERM, std::chrono::seconds(10));
  process_.reset();
  // With an error code, remove_all reports filesystem failures without throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string VarnishServer::base_url() const { return Sprintf("http://127.0.0.1:%d", port_); }

}  // namespace lxu::server::testing
