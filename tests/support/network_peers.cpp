/*
 * Builds the peers for TLS and proxy tests by writing their files into a folder, then running the
 * system's openssl, nginx or Squid on them. Certificates come in order: MakeTestCa fills the paths
 * that MakeServerCertificate signs with, and its result goes to TlsNginx::Start. Both servers take
 * a free port, write it into their configuration and wait in LoopbackDaemon::Start until it
 * accepts. Failures come back as false or null with the error text set, with the server's own log
 * added when a daemon does not come up.
 */
#include "support/network_peers.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>

namespace lxu::testing {
namespace {

using namespace std::chrono_literals;

// Full paths, because ChildProcess does not search for programs.
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kSquid[] = "/usr/sbin/squid";
// Ends in a slash because the helper names are appended directly.
constexpr char kSquidHelpers[] = "/usr/lib/squid/";
// Generous: CI machines are loaded, and Squid starts its helpers first.
constexpr auto kStartWait = 20s;

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

#ifndef _WIN32
// Squid will not run as root: started by root it becomes this user, who must own its folder.
constexpr char kSquidUser[] = "proxy";

// Does nothing and succeeds unless run as root, since only then does Squid switch user. Call it
// after the last file is written: files made later would still belong to root.
bool GiveTo(const std::string& folder, const char* user, std::string& error) {
  if (::geteuid() != 0) return true;
  const passwd* entry = ::getpwnam(user);
  if (entry == nullptr) {
    error = std::string("no user ") + user;
    return false;
  }
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (::chown(item.path().c_str(), entry->pw_uid, entry->pw_gid) != 0) {
      error = "cannot hand " + item.path().string() + " to " + user;
      return false;
    }
  }
  // The iterator yields what is inside the folder but not the folder itself, in which Squid must
  // create its logs and pid file.
  if (::chown(folder.c_str(), entry->pw_uid, entry->pw_gid) != 0) {
    error = "cannot hand " + folder + " to " + user;
    return false;
  }
  return true;
}
#endif

}  // namespace

bool RunOpenssl(const std::vector<std::string>& args, std::string& output, std::string& error) {
  ChildOptions options;
  options.in = ChildStream::kNull;
  ChildProcess child(kOpenssl, args, options);
  if (!child.started()) {
    error = "openssl did not start: " + child.start_error();
    return false;
  }
  // Each of the three waits has its own limit, so a hung command can hold the caller for about 90
  // seconds before the child's destructor kills it.
  const bool ended = child.ReadToEnd(ChildOutput::kStdout, 30s) &&
                     child.ReadToEnd(ChildOutput::kStderr, 30s);
  const int status = child.Wait(30s);
  output = child.text(ChildOutput::kStdout);
  // A timeout leaves the status at -1 or the streams unfinished; both count as failure, though the
  // output read so far is still handed back.
  if (!ended || status != 0) {
    error = "openssl " + Join(args, " ") + " ended with " + std::to_string(status) + ": " +
            child.text(ChildOutput::kStderr);
    return false;
  }
  return true;
}

bool MakeTestCa(const std::string& dir, TestCa& ca, std::string& error) {
  std::filesystem::create_directories(dir);
  ca.cert = dir + "/ca.pem";
  ca.key = dir + "/ca.key";
  std::string output;
  // With -x509 the result is a self-signed certificate instead of a request. -nodes leaves the key
  // unencrypted, so signing later needs no passphrase, which could not be typed with standard
  // input on the null device.
  return RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", ca.key, "-out", ca.cert, "-days", "2", "-subj",
                     "/CN=LxUpdater test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                    output, error);
}

bool MakeServerCertificate(const TestCa& ca, const std::string& dir, const std::string& stem,
                           const std::vector<std::string>& names, ServerCertificate& out,
                           std::string& error) {
  // Shared by all calls in the process, so certificates from one authority get different serials:
  // 1000, then 1001. The number is used up only when the request step succeeded.
  static std::atomic<int> serial{1000};
  std::filesystem::create_directories(dir);
  out.cert = dir + "/" + stem + ".pem";
  out.key = dir + "/" + stem + ".key";
  const std::string request = dir + "/" + stem + ".csr";
  const std::string extensions = dir + "/" + stem + ".ext";
  WriteFile(extensions, "subjectAltName=" + Join(names, ",") +
                            "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  std::string output;
  // The first command makes the key and a request, the second has the authority sign it. The names
  // are passed in the extension file at signing, because x509 -req does not copy extensions from
  // the request by default.
  return RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", out.key, "-out", request, "-subj", "/CN=" + stem},
                    output, error) &&
         RunOpenssl({"x509", "-req", "-in", request, "-CA", ca.cert, "-CAkey", ca.key,
                     "-set_serial", std::to_string(serial++), "-days", "2", "-extfile",
                     extensions, "-out", out.cert},
                    output, error);
}

std::unique_ptr<TlsNginx> TlsNginx::Start(const ServerCertificate& certificate,
                                          std::string& error) {
  std::unique_ptr<TlsNginx> nginx(new TlsNginx());
  const std::string dir = nginx->dir_.str();
  std::filesystem::create_directories(dir + "/www");
  // nginx creates the last folder of each temp path below but not its parent, so this one must
  // exist first.
  std::filesystem::create_directories(dir + "/tmp");
  const int port = FreeLoopbackPort();
  std::string config;
#ifndef _WIN32
  // Workers of another user could not enter the test's private folder.
  if (::geteuid() == 0) config += "user root;\n";
#endif
  // Every path nginx writes to is set inside the test's folder, so it does not fall back on its
  // built-in system locations.
  config += "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
            "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n  access_log " + dir +
            "/access.log;\n  client_body_temp_path " + dir + "/tmp/body;\n  proxy_temp_path " +
            dir + "/tmp/proxy;\n  fastcgi_temp_path " + dir + "/tmp/fastcgi;\n  uwsgi_temp_path " +
            dir + "/tmp/uwsgi;\n  scgi_temp_path " + dir + "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(port) + " ssl;\n    ssl_certificate " + certificate.cert +
            ";\n    ssl_certificate_key " + certificate.key + ";\n    root " + dir +
            "/www;\n  }\n}\n";
  WriteFile(dir + "/nginx.conf", config);
  // "daemon off;" keeps nginx in the foreground. Otherwise the started process would exit after
  // forking, and LoopbackDaemon would take that for an early end. -e covers messages logged before
  // the configuration is read.
  nginx->daemon_ = LoopbackDaemon::Start(kNginx,
                                         {"-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                                          dir + "/error.log", "-g", "daemon off;"},
                                         port, kStartWait, error);
  if (!nginx->daemon_) {
    // The daemon's streams go to the null device, so this log holds the reason. It is read before
    // the return destroys the object and its folder.
    error += "\n" + ReadFile(dir + "/error.log");
    return nullptr;
  }
  return nginx;
}

std::string TlsNginx::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

std::unique_ptr<Squid> Squid::Start(Auth auth, const std::string& user,
                                    const std::string& password, std::string& error) {
#ifdef _WIN32
  (void)auth, (void)user, (void)password;
  error = "Squid runs on Linux";
  return nullptr;
#else
  std::unique_ptr<Squid> squid(new Squid());
  const std::string dir = squid->dir_.str();
  std::string helper;
  if (auth == Auth::kDigest) {
    // digest_file_auth reads "user:password" lines.
    WriteFile(dir + "/passwords", user + ":" + password + "\n");
    helper = "auth_param digest program " + std::string(kSquidHelpers) + "digest_file_auth " +
             dir + "/passwords\nauth_param digest realm lxu-test\n";
  } else {
    std::string hash;
    // openssl ends the hash with a newline, which is stripped so that the password file keeps one
    // "user:hash" line.
    if (!RunOpenssl({"passwd", "-apr1", password}, hash, error)) return nullptr;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    WriteFile(dir + "/passwords", user + ":" + hash + "\n");
    helper = "auth_param basic program " + std::string(kSquidHelpers) + "basic_ncsa_auth " + dir +
             "/passwords\nauth_param basic realm lxu-test\n";
  }
  const int port = FreeLoopbackPort();
  // Squid applies the first http_access rule that matches, so the allow must stand before the
  // deny. The zero shutdown lifetime lets it end on SIGTERM without waiting for open connections.
  WriteFile(dir + "/squid.conf",
            "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + dir +
                "/squid.pid\ncache_log " + dir + "/cache.log\naccess_log stdio:" + dir +
                "/access.log\ncoredump_dir " + dir +
                "\ncache deny all\ncache_mem 8 MB\nnetdb_filename none\nvisible_hostname "
                "localhost\nshutdown_lifetime 0 seconds\ncache_effective_user " +
                kSquidUser + "\n" + helper +
                "acl authenticated proxy_auth REQUIRED\nhttp_access allow authenticated\n"
                "http_access deny all\n");
  if (!GiveTo(dir, kSquidUser, error)) return nullptr;
  // The service name keeps its shared memory segments apart from other instances'.
  static std::atomic<int> instance{0};
  // The process id separates test programs running at once, the counter separates instances within
  // one: process 4321 uses "lxutest4321n0", then "lxutest4321n1".
  const std::string service =
      "lxutest" + std::to_string(::getpid()) + "n" + std::to_string(instance++);
  // -N keeps Squid in the foreground as a single process, so the child being watched and stopped
  // is the proxy itself.
  squid->daemon_ = LoopbackDaemon::Start(
      kSquid, {"-N", "-n", service, "-f", dir + "/squid.conf"}, port, kStartWait, error);
  if (!squid->daemon_) {
    error += "\n" + ReadFile(dir + "/cache.log");
    return nullptr;
  }
  return squid;
#endif
}

// Reads the file anew on each call, so the text holds what Squid had written by then.
std::string Squid::AccessLog() const { return ReadFile(dir_ / "access.log"); }

}  // namespace lxu::testing
