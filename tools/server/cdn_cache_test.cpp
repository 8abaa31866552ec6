// A CDN in front of the update server: Varnish with tools/nginx/lxu-cdn.vcl before nginx with
// tools/nginx/lxu-update.conf.in, both on loopback. The query is answered from the cache whatever
// its timestamp, sign, version and mac, conditional queries get 304s there, packages are hits.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "model/update_info.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "server/nginx_fixture.h"
#include "server/varnish_fixture.h"
#include "support/temp_dir.h"
#include "update/update_http.h"

namespace lxu::server::testing {
namespace {

namespace fs = std::filesystem;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;
using namespace std::chrono_literals;

// Occurrences of `what` in nginx's access log, once there are at least `at_least` (nginx logs a
// request after answering it) or the wait ends.
size_t LoggedRequests(const std::string& log, const std::string& what, size_t at_least) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::string text = ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    if (n >= at_least || std::chrono::steady_clock::now() >= deadline) return n;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(CdnCache, QueriesAreAnsweredFromTheCacheKeyedOnPathAndProduct) {
  if (!fs::exists(NginxProgram())) GTEST_SKIP() << "nginx is not installed";
  if (!fs::exists(VarnishProgram())) GTEST_SKIP() << "varnishd is not installed";
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root);
  auto nginx = NginxServer::Start(root);
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();
  auto varnish = VarnishServer::Start(nginx.value->port());
  ASSERT_TRUE(varnish.ok()) << varnish.err.ToString();

  WriteFile(dir / "release/bin/core.so", std::string(200 * 1024, 'c'));
  WriteFile(dir / "release/readme.txt", "read me");
  ASSERT_TRUE(publish::GenerateSigningKey(dir / "keys").ok());
  for (const char* product : {"demo", "other"}) {
    publish::PublishOptions options{.product = product,
                                    .version = "1.0.0.1",
                                    .release_dir = dir / "release",
                                    .out_dir = root,
                                    .base_url = varnish.value->base_url(),
                                    .min_version = ""};
    options.signing_keys = {dir / "keys/release-signing.pem"};
    auto report = publish::Publish(options);
    ASSERT_TRUE(report.ok()) << report.err.ToString();
  }

  httplib::Client client("127.0.0.1", varnish.value->port());
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  // As the updater's client: asks for gzip and keeps the bytes as sent.
  client.set_decompress(false);
  // Every query differs in all but the path and the product, as every client's and every cycle's.
  int query_count = 0;
  const auto query = [&query_count](const std::string& path, const std::string& product) {
    ++query_count;
    return buildRequestUrlWith(path, product, "00-11-22-33-44-" + std::to_string(query_count),
                               "1.0.0." + std::to_string(query_count % 3), BuiltInRequestKey(),
                               1700000000000 + query_count * 180000);
  };
  const std::string latest = root + "/demo/latest.json";
  for (const char* path : {"/update", "/update.sig"}) {
    SCOPED_TRACE(path);
    auto first = client.Get(query(path, "demo").c_str(), {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("X-Cache"), "MISS");
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    if (std::string(path) == "/update") {
      // nginx's gzip_static sent the publisher's copy, and Varnish kept it.
      EXPECT_EQ(first->get_header_value("Content-Encoding"), "gzip");
      EXPECT_EQ(first->body, ReadFile(latest + ".gz"));
    } else {
      EXPECT_EQ(first->body, ReadFile(latest + ".sig"));
    }
    // An idle cycle of another client: a 304 from the cache.
    for (int i = 0; i < 3; ++i) {
      auto again = client.Get(query(path, "demo").c_str(),
                              {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 304);
      EXPECT_EQ(again->body, "");
      EXPECT_EQ(again->get_header_value("X-Cache"), "HIT");
    }
    auto whole = client.Get(query(path, "demo").c_str(), {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("X-Cache"), "HIT");
    EXPECT_EQ(whole->body, first->body);
    // Another product is another key.
    auto other = client.Get(query(path, "other").c_str(), {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->get_header_value("X-Cache"), "MISS");
    EXPECT_NE(other->body, first->body);
  }
  // The origin saw one request per path and product.
  const std::string access = nginx.value->prefix() + "/access.log";
  EXPECT_EQ(LoggedRequests(access, "GET /update?appName=demo", 1), 1u) << ReadFile(access);
  EXPECT_EQ(LoggedRequests(access, "GET /update.sig?appName=demo", 1), 1u) << ReadFile(access);
  EXPECT_EQ(LoggedRequests(access, "GET /update?appName=other", 1), 1u) << ReadFile(access);

  // Packages: the second fetch is a hit, with its age.
  auto info = Deserialize<UpdateInfo>(ReadFile(latest));
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  ASSERT_FALSE(info.value.Files.empty());
  const std::string package = "/demo/packages/" + info.value.Files[0].ZipName;
  auto miss = client.Get(package.c_str());
  ASSERT_TRUE(miss);
  ASSERT_EQ(miss->status, 200);
  EXPECT_EQ(miss->get_header_value("X-Cache"), "MISS");
  std::this_thread::sleep_for(1100ms);  // Age counts whole seconds
  auto hit = client.Get(package.c_str());
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->get_header_value("X-Cache"), "HIT");
  EXPECT_GE(std::stoi(hit->get_header_value("Age", 0).empty() ? "0" : hit->get_header_value("Age")),
            1);
  EXPECT_EQ(hit->body, miss->body);
  EXPECT_EQ(LoggedRequests(access, "GET " + package, 1), 1u);
}

}  // namespace
}  // namespace lxu::server::testing
