// The sample nginx configuration serves what lxu-publish wrote: the query path gives latest.json
// (and with ".sig" its signature), packages come back byte for byte, with ranges.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "base/json.h"
#include "model/update_info.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "server/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "update/resumable_download.h"
#include "update/resumable_download_for_test.h"
#include "utils/hash_wrapper.h"
#include "utils/http.h"

namespace lxu::server::testing {
namespace {
namespace fs = std::filesystem;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// `size` bytes that do not compress, the same for the same `seed`.
std::string PseudoRandom(size_t size, std::uint32_t seed) {
  // A linear congruential generator whose arithmetic wraps modulo 2^32. The top byte is taken
  // because the low bits of such a generator repeat after short periods.
  std::string bytes(size, '\0');
  for (auto& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Publishes two signed releases of "demo" and one unsigned release of "plain" into a folder nginx
// already serves, then compares the answers with the files on disk. The package is fetched through
// the address in the manifest, so the published URLs are checked along with the configuration.
TEST(NginxStatic, ServesManifestAndPackagesByteForByte) {
  if (!fs::exists(NginxProgram())) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root);
  auto nginx = NginxServer::Start(root);
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();

  // 300 KiB that barely shrink in a zip, so the package stays well above the 8192 bytes the range
  // request below needs.
  std::string big = PseudoRandom(300 * 1024, 7);
  WriteFile(dir / "release/bin/core.so", big);
  WriteFile(dir / "release/readme.txt", "read me");
  ASSERT_TRUE(publish::GenerateSigningKey(dir / "keys").ok());
  // Published after nginx started, so that the package addresses carry its port. "demo" signed,
  // "plain" not.
  for (const auto& [product, version] : {std::pair{"demo", "1.0.0.1"},
                                         std::pair{"demo", "1.0.0.2"},
                                         std::pair{"plain", "1.0.0.1"}}) {
    // The base URL goes into the manifest's package addresses, and the port is known only once
    // nginx runs. A fixed address here would make the prefix check on ZipUrl fail.
    publish::PublishOptions options{.product = product,
                                    .version = version,
                                    .release_dir = dir / "release",
                                    .out_dir = root,
                                    .base_url = nginx.value->base_url(),
                                    .min_version = ""};
    // `product` is a plain character pointer, so one side is made a std::string to compare the
    // text and not the addresses.
    if (product == std::string("demo")) options.signing_keys = {dir / "keys/release-signing.pem"};
    auto report = publish::Publish(options);
    ASSERT_TRUE(report.ok()) << report.err.ToString();
  }

  httplib::Client client("127.0.0.1", nginx.value->port());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto manifest = client.Get("/update?appName=demo&version=1.0.0.1&timestamp=1&sign=x");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(manifest->body, ReadFile(root + "/demo/1.0.0.2/manifest.json"));
  // The signature of that manifest, asked for with the same query.
  auto signature = client.Get("/update.sig?appName=demo&version=1.0.0.1&timestamp=1&sign=x");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->status, 200);
  EXPECT_EQ(signature->get_header_value("Content-Type"), "application/json");
  // The same address gives another signature after the next release, so a cache has to ask again
  // before reusing it.
  EXPECT_EQ(signature->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(signature->body, ReadFile(root + "/demo/1.0.0.2/manifest.json.sig"));
  auto info = Deserialize<UpdateInfo>(manifest->body);
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  EXPECT_EQ(info.value.Version, "1.0.0.2");
  // An assertion and not an expectation, since Files[1] is read next.
  ASSERT_EQ(info.value.Files.size(), 2u);

  // Sorted by folder: readme.txt at the top, then bin/core.so.
  const UpdateFile& core = info.value.Files[1];
  ASSERT_EQ(core.Name, "core.so");
  ASSERT_EQ(core.Path, "1.0.0.2/bin");
  const std::string prefix = nginx.value->base_url();
  // Checked before the prefix is cut off: substr would otherwise leave an arbitrary piece of the
  // address. What remains is the path from its leading slash on, as the client wants it.
  ASSERT_TRUE(core.ZipUrl.starts_with(prefix)) << core.ZipUrl;
  const std::string path = core.ZipUrl.substr(prefix.size());
  const std::string package = ReadFile(root + "/demo/packages/" + core.ZipName);
  ASSERT_EQ(static_cast<std::intptr_t>(package.size()), core.ZipSize);

  auto whole = client.Get(path.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes of binary
  // data, as EXPECT_EQ would.
  EXPECT_TRUE(whole->body == package) << "package bytes differ";

  const size_t size = package.size();
  ASSERT_GT(size, 8192u);
  // Both ends of a byte range are inclusive: 4096-8191 is 8191 - 4096 + 1 = 4096 bytes. The size
  // check above makes sure the range lies wholly inside the package, so it is not shortened.
  auto part = client.Get(path.c_str(), {{"Range", "bytes=4096-8191"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4096-8191/" + std::to_string(size));
  EXPECT_TRUE(part->body == package.substr(4096, 4096));
  // A range without a start counts from the end: these are the last 100 bytes.
  auto tail = client.Get(path.c_str(), {{"Range", "bytes=-100"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == package.substr(size - 100));

  // An unknown product, a parent folder, an encoded slash pointing at a release folder that does
  // exist, and no product at all. Each is tried for the manifest and for the signature, eight
  // requests in total, and has to end as a plain 404.
  for (const std::string query :
       {"?appName=nobody", "?appName=..", "?appName=demo%2F1.0.0.1", ""}) {
    for (const std::string& target : {"/update" + query, "/update.sig" + query}) {
      auto response = client.Get(target.c_str());
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, 404) << target;
    }
  }
  // An unsigned release has a manifest and no signature.
  auto plain = client.Get("/update?appName=plain");
  // The manifest is asked for first: its 200 shows that the product is found, so the 404 that
  // follows is about the signature alone.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  auto plain_signature = client.Get("/update.sig?appName=plain");
  ASSERT_TRUE(plain_signature);
  EXPECT_EQ(plain_signature->status, 404);
}

// Deltas lie beside the packages and are served as they are: whole, with ranges, and cacheable
// for good since their names give their content.
TEST(NginxStatic, ServesDeltasAsPackages) {
  if (!fs::exists(NginxProgram())) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root);
  auto nginx = NginxServer::Start(root);
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();

  // The content lives outside the loop so that the second release differs from the first in a few
  // bytes near offset 1000, which is what makes a delta between them worthwhile.
  std::string content = PseudoRandom(200 * 1024, 11);
  for (const auto& version : {"1.0.0.1", "1.0.0.2"}) {
    content.replace(1000, 12, std::string("version ") + version);
    WriteFile(dir / "release/bin/core.so", content);
    auto report = publish::Publish({.product = "demo",
                                    .version = version,
                                    .release_dir = dir / "release",
                                    .out_dir = root,
                                    .base_url = nginx.value->base_url(),
                                    .min_version = ""});
    ASSERT_TRUE(report.ok()) << report.err.ToString();
  }
  auto info = Deserialize<UpdateInfo>(ReadFile(root + "/demo/1.0.0.2/manifest.json"));
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  ASSERT_EQ(info.value.Files.size(), 1u);
  // The first release had no predecessor; the second has one, hence a single delta.
  ASSERT_EQ(info.value.Files[0].Deltas.size(), 1u);
  const UpdateDelta& delta = info.value.Files[0].Deltas[0];
  const std::string prefix = nginx.value->base_url();
  ASSERT_TRUE(delta.Url.starts_with(prefix + "/demo/deltas/bin/core.so/")) << delta.Url;
  const std::string path = delta.Url.substr(prefix.size());
  // The URL path below the base address is also the file's path below the served root.
  const std::string bytes = ReadFile(root + path);
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), delta.Size);
  // Keeps the range 10-19 requested below inside the file.
  ASSERT_GT(bytes.size(), 20u);

  httplib::Client client("127.0.0.1", nginx.value->port());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto whole = client.Get(path.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // 31536000 seconds are 365 days of 86400 seconds.
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_TRUE(whole->body == bytes) << "delta bytes differ";
  auto part = client.Get(path.c_str(), {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == bytes.substr(10, 10));
  // The folder exists and the name does not, so this tests a missing file and not a missing
  // product.
  auto missing = client.Get("/demo/deltas/bin/core.so/none.zstd");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// nginx answers a continued download with the missing bytes only, and honours If-Range.
TEST(NginxStatic, ACutDownloadIsContinuedWithARange) {
  if (!fs::exists(NginxProgram())) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  const std::string root = dir / "root";
  fs::create_directories(root + "/demo/packages");
  // Written straight into the packages folder without publishing: the download needs just an
  // address, a size and hashes, no manifest.
  std::string package = PseudoRandom(400 * 1024, 11);
  WriteFile(root + "/demo/packages/core.zip", package);
  auto nginx = NginxServer::Start(root);
  ASSERT_TRUE(nginx.ok()) << nginx.err.ToString();
  const std::string path = "/demo/packages/core.zip";
  const std::string url = nginx.value->base_url() + path;

  httplib::Client probe("127.0.0.1", nginx.value->port());
  probe.set_connection_timeout(std::chrono::seconds(5));
  probe.set_read_timeout(std::chrono::seconds(5));
  // The tag nginx gives the file is stored with the cut part below. The continued request can then
  // name the very version its first half came from.
  auto head = probe.Head(path.c_str());
  ASSERT_TRUE(head);
  const std::string etag = head->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  // With a tag that is not the file's, nginx has to ignore the range and send the whole file with
  // 200. Otherwise a client could join halves of two different files.
  auto other = probe.Get(path.c_str(), {{"Range", "bytes=1000-"}, {"If-Range", "\"another\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  const ExpectedContent expected{static_cast<std::int64_t>(package.size()),
                                 hash_wrapper::GetStringMd5(package),
                                 hash_wrapper::GetStringSha256(package)};
  const std::string staged = dir / "staging/core.zip";
  fs::create_directories(dir / "staging");
  // Half of 409600 bytes is 204800, so as many are still missing, and the log line awaited below
  // holds "206 204800 ". The space at its end keeps a longer number with the same first digits
  // from matching.
  const size_t have = package.size() / 2;
  lxu::testing::LeaveCutPart(staged, url, expected, package.substr(0, have), etag);
  Result<http_wrapper> client = NewHttpClient(HttpProxy{});
  ASSERT_TRUE(client.ok());
  const Error err = DownloadResumable(client.value, url, staged, expected);
  ASSERT_TRUE(err.ok()) << err.ToString();
  // The hashes in `expected` cover the whole package, and this compares the joined file with it
  // once more, byte for byte.
  EXPECT_TRUE(ReadFile(staged) == package);
  // Only the missing half went out. nginx writes a request's line after its response has left,
  // so the download may be back before the line is there.
  const lxu::testing::Awaited log = lxu::testing::WaitForFileToHold(
      nginx.value->prefix() + "/access.log",
      "\"GET " + path + " HTTP/1.1\" 206 " + std::to_string(package.size() - have) + " ",
      std::chrono::seconds(10));
  EXPECT_TRUE(log.held) << log.text;
}

// Needs no installed nginx, as it only reads the template. It searches for single lines instead of
// comparing the whole text, because a "user root;" line comes first when the test runs as root.
TEST(NginxStatic, RendersPortAndRoot) {
  auto config = RenderNginxConfig(NginxTemplatePath(), 4321, "/srv/published");
  ASSERT_TRUE(config.ok()) << config.err.ToString();
  EXPECT_NE(config.value.find("listen 127.0.0.1:4321;"), std::string::npos);
  EXPECT_NE(config.value.find("root \"/srv/published\";"), std::string::npos);
  // Finds a placeholder that was added to the template but is not replaced by RenderNginxConfig.
  EXPECT_EQ(config.value.find("@LXU_"), std::string::npos);
}

}  // namespace
}  // namespace lxu::server::testing
