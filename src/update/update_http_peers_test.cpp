// The update query and the package downloads against real peers on loopback: nginx speaking TLS
// with certificates of a private CA made for the test, Squid demanding Basic or Digest proxy
// credentials, and small servers that answer as a misbehaving proxy would. The settings come from
// the command line, as the updater reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/flags.h"
#include "config/settings.h"
#include "support/capture_log.h"
#include "support/free_port.h"
#include "support/local_http_server.h"
#include "support/network_peers.h"
#include "support/proxy_environment.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "update/resumable_download.h"
#include "update/update_download.h"
#include "update/update_http.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::LocalHttpServer;
using testing::RawServer;
using testing::TempDir;

const HttpLimits kLimits{std::chrono::seconds(10), std::chrono::seconds(10)};
constexpr char kManifest[] = R"({"product":"demo","version":"1.0.0.2"})";

// The settings and the query's limits of a command line.
struct CommandLine {
  Settings settings;
  HttpLimits limits;
};

CommandLine Parse(const std::vector<std::string>& args) {
  const FlagsParse parsed = ParseFlags("lxupdater", args);
  EXPECT_EQ(parsed.outcome.status, ParseStatus::kOk) << parsed.outcome.message;
  CommandLine out;
  SetCommonConfig(parsed.flags, out.settings);
  SetProxyConfig(parsed.flags, out.settings);
  out.limits = WithSettingsTrust(kLimits, out.settings);
  return out;
}

// The one Error record of a failed query, or "" when there is none.
std::string QueryFailure(const CaptureLog& log) {
  std::string found;
  for (const auto& line : log.lines()) {
    if (line.level == Level::kError && line.msg.starts_with("update query failed: ")) {
      EXPECT_TRUE(found.empty()) << "a second record: " << line.msg;
      found = line.msg;
    }
  }
  return found;
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "nginx, Squid and the openssl program run on Linux";
#else
    std::string error;
    ASSERT_TRUE(testing::MakeTestCa(dir_ / "ca", ca_, error)) << error;
    ASSERT_TRUE(testing::MakeTestCa(dir_ / "other-ca", other_ca_, error)) << error;
    testing::ServerCertificate right;
    testing::ServerCertificate wrong_name;
    ASSERT_TRUE(testing::MakeServerCertificate(ca_, dir_ / "ca", "localhost",
                                               {"DNS:localhost", "IP:127.0.0.1"}, right, error))
        << error;
    ASSERT_TRUE(testing::MakeServerCertificate(ca_, dir_ / "ca", "elsewhere",
                                               {"DNS:updates.example.org"}, wrong_name, error))
        << error;
    server_ = testing::TlsNginx::Start(right, error);
    ASSERT_TRUE(server_) << error;
    elsewhere_ = testing::TlsNginx::Start(wrong_name, error);
    ASSERT_TRUE(elsewhere_) << error;
    for (const auto* nginx : {server_.get(), elsewhere_.get()})
      testing::WriteFile(nginx->www() + "/update.json", kManifest);
#endif
  }

  testing::ProxyEnvironment env_;  // no proxy variables of the machine's
  TempDir dir_;
  testing::TestCa ca_;
  testing::TestCa other_ca_;
  std::unique_ptr<testing::TlsNginx> server_;
  std::unique_ptr<testing::TlsNginx> elsewhere_;
};

TEST_F(Peers, HttpsQueryTrustsTheSystemOrOnlyTheCaFile) {
  testing::WriteFile(dir_ / "not-a-certificate.pem", "hello\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool wrong_host = false;
    // Empty: the manifest arrives.
    std::string failure;
    // The failure comes before anything is sent.
    bool nothing_sent = false;
  };
  const Case cases[] = {
      {"no -ca-file: the system's CAs do not know the test CA", {}, false,
       "SSL certificate problem"},
      {"-ca-file with the server's CA", {"-ca-file", ca_.cert}, false, ""},
      {"-ca-file with another CA", {"-ca-file", other_ca_.cert}, false, "SSL certificate problem"},
      {"certificate for another host name", {"-ca-file", ca_.cert}, true,
       "subject name matches target host name '127.0.0.1'"},
      {"-ca-file missing", {"-ca-file", dir_ / "missing.pem"}, false,
       "the CA file [" + dir_ / "missing.pem" + "] cannot be read", true},
      {"-ca-file without a certificate", {"-ca-file", dir_ / "not-a-certificate.pem"}, false,
       "the CA file [" + dir_ / "not-a-certificate.pem" + "] holds no PEM certificate", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = Parse(c.args);
    const testing::TlsNginx& nginx = c.wrong_host ? *elsewhere_ : *server_;
    const std::size_t served_before = testing::ReadFile(nginx.AccessLogPath()).size();
    CaptureLog log;
    Result<std::string> got = getUpdateInfo(nginx.Url("/update.json"), line.settings.Proxy,
                                            line.limits);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.ToString();
      EXPECT_EQ(got.value, kManifest);
      EXPECT_EQ(QueryFailure(log), "");
      continue;
    }
    EXPECT_FALSE(got.ok());
    const std::string record = QueryFailure(log);
    EXPECT_NE(record.find(c.failure), std::string::npos) << record;
    if (c.nothing_sent) {
      EXPECT_EQ(testing::ReadFile(nginx.AccessLogPath()).size(), served_before);
    }
  }
}

TEST_F(Peers, QueryThroughSquidWithBasicOrDigestCredentials) {
  // Made first, so that it ends last: the proxies' idle connections to it close with them.
  LocalHttpServer plain([](httplib::Server& s) {
    s.Get("/update", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kManifest, "application/json");
    });
  });
  const std::string password = "pr0xy-S3cret";
  std::string error;
  auto digest = testing::Squid::Start(testing::Squid::Auth::kDigest, "alice", password, error);
  ASSERT_TRUE(digest) << error;
  auto basic = testing::Squid::Start(testing::Squid::Auth::kBasic, "alice", password, error);
  ASSERT_TRUE(basic) << error;
  struct Case {
    const testing::Squid* proxy;
    std::string name;
    bool https;
    std::string password;
    // Empty: the manifest arrives.
    std::string failure;
  };
  const Case cases[] = {
      {digest.get(), "Digest, http", false, password, ""},
      {digest.get(), "Digest, https", true, password, ""},
      {digest.get(), "Digest, http, wrong password", false, "wrong", "status 407"},
      {digest.get(), "Digest, https, wrong password", true, "wrong", "response 407"},
      {basic.get(), "Basic, http", false, password, ""},
      {basic.get(), "Basic, https", true, password, ""},
      {basic.get(), "Basic, http, wrong password", false, "wrong", "status 407"},
      {basic.get(), "Basic, https, wrong password", true, "wrong", "response 407"},
      {nullptr, "refused: nothing listens", false, password, "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address =
        c.proxy != nullptr ? c.proxy->address() : "127.0.0.1:" + testing::FreePort();
    std::vector<std::string> args{"-scheme", "http", "-proxy-dns", address, "-user", "alice",
                                  "-pwd", c.password, "-ca-file", ca_.cert};
    const CommandLine line = Parse(args);
    ASSERT_TRUE(line.settings.Proxy.Enable);
    const std::string url = c.https ? server_->Url("/update.json") : plain.Url("/update");
    CaptureLog log;
    Result<std::string> got = getUpdateInfo(url, line.settings.Proxy, line.limits);
    for (const auto& message : log.messages()) {
      EXPECT_EQ(message.find(c.password), std::string::npos) << message;
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.ToString();
      EXPECT_EQ(got.value, kManifest);
    } else {
      EXPECT_FALSE(got.ok());
      const std::string record = QueryFailure(log);
      EXPECT_NE(record.find(c.failure), std::string::npos) << record;
    }
  }
  // Basic went unasked on the tunnel only: Squid let the first CONNECT through, while every plain
  // request was first sent without credentials and asked for them.
  const std::string basic_log = basic->AccessLog();
  EXPECT_EQ(basic_log.find("TCP_DENIED/407 3"), basic_log.find("TCP_DENIED/407"));
  EXPECT_NE(basic_log.find("TCP_TUNNEL/200"), std::string::npos) << basic_log;
  EXPECT_NE(basic_log.find("TCP_DENIED/407"), std::string::npos) << basic_log;
  const std::string digest_log = digest->AccessLog();
  EXPECT_NE(digest_log.find("TCP_TUNNEL/200"), std::string::npos) << digest_log;
  EXPECT_NE(digest_log.find("alice"), std::string::npos) << digest_log;
}

TEST(Downloads, ErrorPageOfAProxyIsNamedByItsStatusInThePassRecord) {
  const std::string page = "<html><body>Access denied by policy</body></html>";
  RawServer proxy([&](int fd, const std::atomic<bool>& stopping) {
    testing::ReadRequestHead(fd, stopping);
    testing::SendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  });
  struct Case {
    std::string name;
    // What the package would have been.
    std::string package;
    std::string why;
  };
  const Case cases[] = {
      {"a page longer than the package", "the real package", "download exceeds the declared size"},
      {"a page of the package's size", std::string(page.size(), 'p'),
       "downloaded file failed verification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UpdateFile file;
    file.Name = "app.bin";
    file.ZipName = "app.zip";
    file.ZipUrl = "http://packages.example.org/app.zip";
    file.ZipSize = static_cast<std::intptr_t>(c.package.size());
    file.ZipMd5 = hash_wrapper::GetStringMd5(c.package);
    ProxyConfig through;
    through.Enable = true;
    through.Scheme = "http";
    through.DNS = "127.0.0.1:" + std::to_string(proxy.port());
    CaptureLog log;
    EXPECT_FALSE(downloadUpdateFiles(dir / "staging", {file}, through, kLimits, {},
                                     ResumeOptions{1, std::chrono::milliseconds(1)}));
    int named = 0;
    for (const auto& line : log.lines()) {
      if (line.level == Level::kError &&
          line.msg == "download file error: the server answered with status 403; " + c.why) {
        ++named;
      }
    }
    // Once in every pass.
    EXPECT_EQ(named, 3) << ::testing::PrintToString(log.messages());
  }
}

TEST(Downloads, QueryAndPackageNameTheUpdater) {
  const std::string package = "package bytes";
  std::mutex mu;
  std::vector<std::string> agents;
  LocalHttpServer server([&](httplib::Server& s) {
    s.Get("/update", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      agents.push_back("query " + req.get_header_value("User-Agent"));
      res.set_content(kManifest, "application/json");
    });
    s.Get("/app.zip", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      agents.push_back("package " + req.get_header_value("User-Agent"));
      res.set_content(package, "application/zip");
    });
  });
  testing::ProxyEnvironment env;
  TempDir dir;
  ASSERT_TRUE(getUpdateInfo(server.Url("/update"), ProxyConfig{}, kLimits).ok());
  UpdateFile file;
  file.Name = "app.bin";
  file.ZipName = "app.zip";
  file.ZipUrl = server.Url("/app.zip");
  file.ZipSize = static_cast<std::intptr_t>(package.size());
  file.ZipMd5 = hash_wrapper::GetStringMd5(package);
  ASSERT_TRUE(downloadUpdateFiles(dir / "staging", {file}, ProxyConfig{}, kLimits));
  std::lock_guard lock(mu);
  EXPECT_EQ(agents, (std::vector<std::string>{"query " + HttpUserAgent(),
                                              "package " + HttpUserAgent()}));
  EXPECT_TRUE(HttpUserAgent().starts_with("LxUpdater/")) << HttpUserAgent();
}

}  // namespace
}  // namespace lxu
