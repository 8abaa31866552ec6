#include "server/update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/update_info.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "utils/network.h"

namespace lxu::server {
namespace {
namespace fs = std::filesystem;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

constexpr char kKey[] = "TEST-KEY-01";

// Deterministic bytes that deflate cannot shrink, long enough for several read pieces.
std::string Content(size_t size) {
  std::string data(size, '\0');
  std::uint32_t state = 2024;
  for (auto& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// The query as the updater builds it: values unencoded, signed with CalcSign.
std::string SignedQuery(const std::map<std::string, std::string>& parameters,
                        const std::string& key = kKey) {
  std::string query = "/update";
  char separator = '?';
  for (const auto& [name, value] : parameters) {
    query += separator + name + "=" + value;
    separator = '&';
  }
  return query + "&sign=" + CalcSign(key, parameters);
}

// Where the updater asks for the signature of the manifest that `query` gets: ".sig" after the
// path, the query unchanged.
std::string SignatureQuery(std::string query) {
  return query.insert(std::min(query.find('?'), query.size()), ".sig");
}

struct ServerFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir / "root";
  std::string big = Content(700 * 1024);
  std::mutex log_mutex;
  std::vector<std::string> access_log;
  // Last, so that it stops before the log it writes to goes away.
  std::unique_ptr<UpdateServer> server;

  void SetUp() override {
    WriteFile(dir / "release/app.bin", big);
    WriteFile(dir / "release/lib/small.txt", "small");
    ASSERT_TRUE(publish::GenerateSigningKey(dir / "keys").ok());
    // "demo" signed; "plain" not.
    for (const auto& [product, version] : {std::pair{"demo", "1.0.0.9"},
                                           std::pair{"demo", "1.0.0.10"},
                                           std::pair{"plain", "2.0.0.0"}}) {
      publish::PublishOptions options{.product = product,
                                      .version = version,
                                      .release_dir = dir / "release",
                                      .out_dir = root,
                                      .base_url = "http://127.0.0.1:1",
                                      .min_version = ""};
      if (product == std::string("demo")) options.signing_keys = {dir / "keys/release-signing.pem"};
      auto report = publish::Publish(options);
      ASSERT_TRUE(report.ok()) << report.err.ToString();
    }
    fs::create_directories(root + "/empty-product");
    WriteFile(dir / "secret.txt", "top secret");

    ServerConfig config{.root = root, .sign_key = kKey};
    server = std::make_unique<UpdateServer>(config, [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      access_log.emplace_back(line);
    });
    ASSERT_TRUE(server->Start().ok());
    ASSERT_GT(server->port(), 0);
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server->port());
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    // One connection: its requests are answered, and logged, in order.
    client.set_keep_alive(true);
    return client;
  }

  std::vector<std::string> Log() {
    server->Stop();  // every line is written once its response is
    std::lock_guard lock(log_mutex);
    return access_log;
  }

  std::string PackageUrlPath() const {
    auto info = Deserialize<UpdateInfo>(ReadFile(root + "/demo/1.0.0.10/manifest.json"));
    EXPECT_TRUE(info.ok());
    return "/demo/packages/" + info.value.Files[0].ZipName;
  }
};

TEST_F(ServerFixture, GoodSignatureGetsTheNewestManifest) {
  auto client = Client();
  const std::vector<std::string> queries = {
      SignedQuery({{"appName", "demo"},
                   {"version", "1.0.0.1"},
                   {"mac", "00-11-22"},
                   {"timestamp", "1700000000123"}}),
      // No "mac" (the updater leaves an empty one out); parameters in another order.
      "/update?timestamp=1&version=&sign=" +
          CalcSign(kKey, {{"appName", "demo"}, {"timestamp", "1"}, {"version", ""}}) +
          "&appName=demo",
      // Percent-encoded names and values are decoded before the signature is checked.
      "/update?app%4Eame=d%65mo&version=1%2E0&timestamp=2&sign=" +
          CalcSign(kKey, {{"appName", "demo"}, {"timestamp", "2"}, {"version", "1.0"}}),
  };
  for (const auto& query : queries) {
    auto response = client.Get(query.c_str());
    ASSERT_TRUE(response) << query;
    EXPECT_EQ(response->status, 200) << query;
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(response->body, ReadFile(root + "/demo/1.0.0.10/manifest.json")) << query;
    // The signature of exactly that manifest, for the same query.
    auto signature = client.Get(SignatureQuery(query).c_str());
    ASSERT_TRUE(signature) << query;
    EXPECT_EQ(signature->status, 200) << query;
    EXPECT_EQ(signature->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(signature->body, ReadFile(root + "/demo/1.0.0.10/manifest.json.sig")) << query;
  }
  EXPECT_NE(ReadFile(root + "/demo/1.0.0.10/manifest.json.sig"),
            ReadFile(root + "/demo/1.0.0.9/manifest.json.sig"));
  auto info = Deserialize<UpdateInfo>(client.Get(queries[0].c_str())->body);
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  EXPECT_EQ(info.value.Version, "1.0.0.10");  // numerically newest, not the last in name order
  EXPECT_EQ(info.value.Files.size(), 2u);
}

TEST_F(ServerFixture, BadSignatureIsForbidden) {
  auto client = Client();
  const std::map<std::string, std::string> query = {
      {"appName", "demo"}, {"timestamp", "5"}, {"version", "1.0.0.1"}};
  const std::string good_sign = CalcSign(kKey, query);
  const std::vector<std::string> refused = {
      SignedQuery(query, "WRONG-KEY-1"),
      "/update?appName=demo&timestamp=5&version=1.0.0.1",
      "/update?appName=demo&timestamp=5&version=1.0.0.2&sign=" + good_sign,
      "/update?appName=demo&timestamp=5&version=1.0.0.1&mac=x&sign=" + good_sign,
      "/update?appName=demo&timestamp=5&version=1.0.0.1&sign=" + good_sign.substr(1),
  };
  for (const auto& query : refused) {
    for (const std::string& target : {query, SignatureQuery(query)}) {
      auto response = client.Get(target.c_str());
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, 403) << target;
      EXPECT_EQ(response->body.find("productname"), std::string::npos) << target;
      EXPECT_EQ(response->body.find("signatures"), std::string::npos) << target;
    }
  }
}

TEST_F(ServerFixture, UnknownProductIsNotFound) {
  auto client = Client();
  for (const std::string product : {"nobody", "empty-product", "..", "demo/1.0.0.10", "", "DEMO"}) {
    const std::string query =
        SignedQuery({{"appName", product}, {"timestamp", "5"}, {"version", "1.0.0.1"}});
    for (const std::string& target : {query, SignatureQuery(query)}) {
      auto response = client.Get(target.c_str());
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, 404) << target;
    }
  }
  // An unsigned release: the manifest, and no signature.
  const std::string plain =
      SignedQuery({{"appName", "plain"}, {"timestamp", "5"}, {"version", "1.0.0.1"}});
  auto manifest = client.Get(plain.c_str());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, ReadFile(root + "/plain/2.0.0.0/manifest.json"));
  auto no_signature = client.Get(SignatureQuery(plain).c_str());
  ASSERT_TRUE(no_signature);
  EXPECT_EQ(no_signature->status, 404);
  // A signature is checked before the product is looked up.
  auto unsigned_response = client.Get("/update?appName=nobody");
  ASSERT_TRUE(unsigned_response);
  EXPECT_EQ(unsigned_response->status, 403);
}

TEST_F(ServerFixture, PackagesAreServedWithRanges) {
  auto client = Client();
  const std::string path = PackageUrlPath();
  const std::string package = ReadFile(root + path);
  const size_t size = package.size();
  ASSERT_GT(size, 600u * 1024u);  // noisy content: several read pieces

  auto whole = client.Get(path.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole->body == package) << "package bytes differ";

  struct RangeCase {
    std::string header;
    size_t first;
    size_t last;
  };
  const std::vector<RangeCase> ranges = {
      {"bytes=0-0", 0, 0},
      {"bytes=100-199", 100, 199},
      {"bytes=1000-", 1000, size - 1},
      {"bytes=-500", size - 500, size - 1},
      {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 1000), size - 10,
       size - 1},
      {"bytes=-" + std::to_string(size + 5), 0, size - 1},
  };
  for (const auto& range : ranges) {
    auto response = client.Get(path.c_str(), {{"Range", range.header}});
    ASSERT_TRUE(response) << range.header;
    EXPECT_EQ(response->status, 206) << range.header;
    EXPECT_EQ(response->get_header_value("Content-Range"), "bytes " + std::to_string(range.first) +
                                                               "-" + std::to_string(range.last) +
                                                               "/" + std::to_string(size))
        << range.header;
    EXPECT_TRUE(response->body == package.substr(range.first, range.last - range.first + 1))
        << range.header;
  }

  for (const std::string& header :
       {"bytes=" + std::to_string(size) + "-", std::string("bytes=-0")}) {
    auto response = client.Get(path.c_str(), {{"Range", header}});
    ASSERT_TRUE(response) << header;
    EXPECT_EQ(response->status, 416) << header;
    EXPECT_EQ(response->get_header_value("Content-Range"), "bytes */" + std::to_string(size))
        << header;
    EXPECT_TRUE(response->body.empty()) << header;
  }
  // Several ranges: the whole file is a valid answer.
  auto several = client.Get(path.c_str(), {{"Range", "bytes=0-1,5-6"}});
  ASSERT_TRUE(several);
  EXPECT_EQ(several->status, 200);
  EXPECT_TRUE(several->body == package);

  auto head = client.Head(path.c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
  EXPECT_TRUE(head->body.empty());

  auto missing = client.Get("/demo/packages/nothing.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ServerFixture, OneConnectionServesManyRequests) {
  struct Connection {
    int fd = testing::OpenTcpSocket();
    ~Connection() {
      if (fd >= 0) testing::CloseSocket(fd);
    }
  } connection;
  ASSERT_GE(connection.fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // HEAD answers have no body, so each answer ends with its head.
  const std::string request = "HEAD " + PackageUrlPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(testing::SendSome(connection.fd, request), static_cast<long>(request.size()));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ASSERT_GT(testing::PollReadable(connection.fd, 5000), 0) << "request " << i;
      char buffer[4096];
      const long n = testing::ReceiveSome(connection.fd, buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the server closed the connection after " << i << " requests";
      head.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << "request " << i;
  }
}

TEST_F(ServerFixture, TraversalIsRefused) {
  fs::create_directory_symlink(dir.path(), root + "/demo/outside");
  auto client = Client();
  for (const char* target : {"/../secret.txt", "/demo/../../secret.txt", "/%2e%2e/secret.txt",
                             "/demo/%2E%2E/%2e%2e/secret.txt", "/demo%2f..%2f..%2fsecret.txt",
                             "/demo/outside/secret.txt"}) {
    auto response = client.Get(target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 403) << target;
    EXPECT_EQ(response->body.find("top secret"), std::string::npos) << target;
  }
}

TEST_F(ServerFixture, AccessLogHasOneLinePerRequestAndNoSecret) {
  auto client = Client();
  const std::string query =
      SignedQuery({{"appName", "demo"}, {"timestamp", "7"}, {"version", "1.0.0.1"}});
  const std::string sign = query.substr(query.rfind('=') + 1);
  ASSERT_EQ(client.Get(query.c_str())->status, 200);
  ASSERT_EQ(client.Get(SignatureQuery(query).c_str())->status, 200);
  ASSERT_EQ(client.Get("/update?appName=demo&sign=bad")->status, 403);
  const std::string path = PackageUrlPath();
  ASSERT_EQ(client.Get(path.c_str(), {{"Range", "bytes=10-109"}})->status, 206);
  ASSERT_EQ(client.Get("/../secret.txt")->status, 403);

  const auto lines = Log();
  const size_t manifest_size = ReadFile(root + "/demo/latest.json").size();
  const size_t signature_size = ReadFile(root + "/demo/latest.json.sig").size();
  const std::vector<std::string> expected = {
      "127.0.0.1 GET /update 200 " + std::to_string(manifest_size),
      "127.0.0.1 GET /update.sig 200 " + std::to_string(signature_size),
      "127.0.0.1 GET /update 403 14",
      "127.0.0.1 GET " + path + " 206 100",
      "127.0.0.1 GET /../secret.txt 403 0",
  };
  EXPECT_EQ(lines, expected);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(sign), std::string::npos) << line;
  }
}

TEST(UpdateServer, StartFailsOnAMissingRootOrABusyPort) {
  TempDir dir;
  UpdateServer missing({.root = dir / "nowhere", .sign_key = kKey}, nullptr);
  EXPECT_FALSE(missing.Start().ok());

  UpdateServer first({.root = dir.str(), .sign_key = kKey}, nullptr);
  ASSERT_TRUE(first.Start().ok());
  UpdateServer second({.root = dir.str(), .port = first.port(), .sign_key = kKey}, nullptr);
  EXPECT_FALSE(second.Start().ok());
}

}  // namespace
}  // namespace lxu::server
