// For tests: real network peers of the updater on loopback, each in a folder of its own. A private
// certificate authority and server certificates made with the openssl program; nginx speaking TLS
// with such a certificate; Squid demanding Basic or Digest proxy credentials. Linux programs: on
// Windows Start fails with a reason.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/loopback_daemon.h"
#include "support/temp_dir.h"

namespace lxu::testing {

// Runs the openssl program with `args`; its standard output, or false with `error` set (its
// standard error included).
bool RunOpenssl(const std::vector<std::string>& args, std::string& output, std::string& error);

// A certificate authority made for one test: "<dir>/ca.pem" and "<dir>/ca.key".
struct TestCa {
  std::string cert;
  std::string key;
};
bool MakeTestCa(const std::string& dir, TestCa& ca, std::string& error);

// A server certificate signed by `ca` whose subjectAltName lists `names` ("DNS:localhost",
// "IP:127.0.0.1"): "<dir>/<stem>.pem" and "<dir>/<stem>.key".
struct ServerCertificate {
  std::string cert;
  std::string key;
};
bool MakeServerCertificate(const TestCa& ca, const std::string& dir, const std::string& stem,
                           const std::vector<std::string>& names, ServerCertificate& out,
                           std::string& error);

// nginx serving the files of www() over https on 127.0.0.1 with `certificate`.
class TlsNginx {
 public:
  static std::unique_ptr<TlsNginx> Start(const ServerCertificate& certificate, std::string& error);
  int port() const { return daemon_->port(); }
  // "https://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  // The folder it serves; files may be added at any time.
  std::string www() const { return dir_ / "www"; }
  // One line per request answered.
  std::string AccessLogPath() const { return dir_ / "access.log"; }

 private:
  TlsNginx() = default;
  TempDir dir_;
  std::unique_ptr<LoopbackDaemon> daemon_;  // after dir_: stops before the folder goes
};

// Squid on 127.0.0.1 forwarding and tunnelling only for `user` with `password` in the one scheme
// it offers; nothing is cached.
class Squid {
 public:
  enum class Auth { kBasic, kDigest };
  static std::unique_ptr<Squid> Start(Auth auth, const std::string& user,
                                      const std::string& password, std::string& error);
  std::string address() const { return daemon_->address(); }
  // Its access log: one line per request, with the status it answered.
  std::string AccessLog() const;

 private:
  Squid() = default;
  TempDir dir_;
  std::unique_ptr<LoopbackDaemon> daemon_;
};

}  // namespace lxu::testing
