/*
 * Runs a real update server on loopback and checks its answers from the outside. The first fixture
 * publishes signed and unsigned releases into a temporary folder, starts the server over it and
 * compares HTTP answers with the files on disk, so the expected values come from the publisher's
 * own output. The second leaves the start to each test, because those tests change limits first;
 * they talk through raw sockets, which can send half a request or come from another loopback
 * address. The access log is filled from the server's threads and read only after the server has
 * stopped, so a test reads it after its last request.
 */
#include "server/update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <thread>
#include <vector>

#include "base/json.h"
#include "model/update_info.h"
#include "publish/publisher.h"
#include "publish/release_signing.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "update/resumable_download.h"
#include "update/resumable_download_for_test.h"
#include "utils/hash_wrapper.h"
#include "utils/http.h"
#include "utils/network.h"

namespace lxu::server {
namespace {
namespace fs = std::filesystem;
using lxu::testing::ReadFile;
using lxu::testing::TempDir;
using lxu::testing::WriteFile;

// Goes both into the server's config and into SignedQuery as its default, so a query signed
// without naming a key is accepted. The access-log test searches every line for this text.
constexpr char kKey[] = "TEST-KEY-01";

// Deterministic bytes that deflate cannot shrink, long enough for several read pieces.
std::string Content(size_t size) {
  // The same size gives the same bytes on every run, so a failure can be repeated. The sequence
  // starts at a fixed state and has no outside input.
  std::string data(size, '\0');
  std::uint32_t state = 2024;
  for (auto& c : data) {
    // Unsigned 32-bit arithmetic wraps modulo 2^32, which is well defined and part of the
    // generator. From 2024 the first state is 131874305.
    state = state * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods (the
    // lowest byte after 256 steps) and would compress well. The first state, 131874305, gives
    // 131874305 >> 24 = 7.
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// The query's "timestamp" as the updater writes it: milliseconds since the epoch, taken once for
// the whole run (so that the queries a test compares stay equal), moved by `shift`.
std::string Timestamp(std::chrono::milliseconds shift = {}) {
  // Set on the first call in the process and kept from then on, so later tests send a time that is
  // already a little old. It has to stay within the server's window of 300 seconds for the whole
  // run.
  static const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string((now + shift).count());
}

// The query as the updater builds it: values unencoded, signed with CalcSign.
std::string SignedQuery(const std::map<std::string, std::string>& parameters,
                        const std::string& key = kKey) {
  // Needs at least one parameter, as the '?' is written with the first one. {appName: demo,
  // version: 1} becomes "/update?appName=demo&version=1&sign=...", in name order because the map
  // is sorted. Values go in as they are, so one that contains '&' or '#' would change the query.
  std::string query = "/update";
  char separator = '?';
  for (const auto& [name, value] : parameters) {
    query += separator + name + "=" + value;
    separator = '&';
  }
  // The signature comes last; the access-log test relies on that to cut it out of the query again.
  return query + "&sign=" + CalcSign(key, parameters);
}

// Where the updater asks for the signature of the manifest that `query` gets: ".sig" after the
// path, the query unchanged.
std::string SignatureQuery(std::string query) {
  // "/update?appName=demo" has its '?' at 7 and becomes "/update.sig?appName=demo". Without a '?'
  // find() returns npos, which min() lowers to the length, so ".sig" is appended instead of
  // insert() throwing. The signature in the query stays valid because it covers the parameters and
  // not the path.
  return query.insert(std::min(query.find('?'), query.size()), ".sig");
}

// Every test gets a folder and a server of its own, so a test may publish, edit or touch files
// without disturbing the others. The base class is written with leading colons because a plain
// "testing" inside this namespace means lxu::testing.
struct ServerFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir / "root";
  // 700 KiB that do not compress, so the published package stays large enough to be read and sent
  // in several pieces.
  std::string big = Content(700 * 1024);
  // Guards access_log, which the server's threads append to while the test runs on its own thread.
  std::mutex log_mutex;
  std::vector<std::string> access_log;
  // Last, so that it stops before the log it writes to goes away.
  std::unique_ptr<UpdateServer> server;

  // A fatal failure in here makes GoogleTest skip the test body, so the tests can rely on the
  // releases being published and the server listening.
  void SetUp() override {
    WriteFile(dir / "release/app.bin", big);
    WriteFile(dir / "release/lib/small.txt", "small");
    // Has to come before publishing, since the options of "demo" name the private key file made
    // here.
    ASSERT_TRUE(publish::GenerateSigningKey(dir / "keys").ok());
    // "demo" signed; "plain" not.
    for (const auto& [product, version] :
         {std::pair{"demo", "1.0.0.9"}, std::pair{"demo", "1.0.0.10"},
          std::pair{"plain", "2.0.0.0"}}) {
      publish::PublishOptions options{.product = product,
                                      .version = version,
                                      .release_dir = dir / "release",
                                      .out_dir = root,
                                      .base_url = "http://127.0.0.1:1",
                                      .min_version = ""};
      // The product is a const char*, so one side is turned into a std::string; comparing two
      // pointers would compare addresses and not text.
      if (product == std::string("demo")) options.signing_keys = {dir / "keys/release-signing.pem"};
      auto report = publish::Publish(options);
      ASSERT_TRUE(report.ok()) << report.err.ToString();
    }
    // A product folder without any published version, which the server has to report as not found.
    fs::create_directories(root + "/empty-product");
    // Lies beside the root and not below it: the file that the traversal test tries to reach.
    WriteFile(dir / "secret.txt", "top secret");

    // The port stays 0, so the system picks a free one and test runs side by side do not collide;
    // the tests ask the server for the number.
    ServerConfig config{.root = root, .sign_key = kKey};
    // Runs on a server thread, hence the lock. The line arrives as a view and is stored as a
    // string of its own.
    server = std::make_unique<UpdateServer>(config, [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      access_log.emplace_back(line);
    });
    ASSERT_TRUE(server->Start().ok());
    ASSERT_GT(server->port(), 0);
  }

  // The time limits turn a server that does not answer into a failed check after five seconds
  // instead of a test that hangs.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server->port());
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    // One connection: its requests are answered, and logged, in order.
    client.set_keep_alive(true);
    return client;
  }

  // Ends the server, so no request can follow it. Calling it again is harmless, as Stop() is
  // idempotent, and so is the later stop by the destructor. The log is copied out while the lock
  // is still held.
  std::vector<std::string> Log() {
    server->Stop();  // every line is written once its response is
    std::lock_guard lock(log_mutex);
    return access_log;
  }

  // Reads the package name from the manifest on disk, so it works without asking the server.
  // Files[0] is the large app.bin, on whose size the range tests depend.
  std::string PackageUrlPath() const {
    auto info = Deserialize<UpdateInfo>(ReadFile(root + "/demo/1.0.0.10/manifest.json"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(info.ok());
    return "/demo/packages/" + info.value.Files[0].ZipName;
  }
};

TEST_F(ServerFixture, GoodSignatureGetsTheNewestManifest) {
  auto client = Client();
  // The second query has its signature in the middle: the order in the URL does not matter, as the
  // signature is computed over a map sorted by name. In the third, %4E is 'N', %65 is 'e' and %2E
  // is '.', so the server sees appName=demo and version=1.0, the values that were signed.
  const std::vector<std::string> queries = {
      SignedQuery({{"appName", "demo"},
                   {"version", "1.0.0.1"},
                   {"mac", "00-11-22"},
                   {"timestamp", Timestamp()}}),
      // No "mac" (the updater leaves an empty one out); parameters in another order.
      "/update?timestamp=" + Timestamp() + "&version=&sign=" +
          CalcSign(kKey, {{"appName", "demo"}, {"timestamp", Timestamp()}, {"version", ""}}) +
          "&appName=demo",
      // Percent-encoded names and values are decoded before the signature is checked.
      "/update?app%4Eame=d%65mo&version=1%2E0&timestamp=" + Timestamp() + "&sign=" +
          CalcSign(kKey, {{"appName", "demo"}, {"timestamp", Timestamp()}, {"version", "1.0"}}),
  };
  for (const auto& query : queries) {
    auto response = client.Get(query.c_str());
    // The result is empty when no answer came at all, and reading a status from it would
    // dereference null; this must stop the test before the next line.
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
  // The two releases have different signatures, so the match above shows that the newest one's was
  // sent and not that of 1.0.0.9.
  EXPECT_NE(ReadFile(root + "/demo/1.0.0.10/manifest.json.sig"),
            ReadFile(root + "/demo/1.0.0.9/manifest.json.sig"));
  auto info = Deserialize<UpdateInfo>(client.Get(queries[0].c_str())->body);
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  EXPECT_EQ(info.value.Version, "1.0.0.10");  // numerically newest, not the last in name order
  // app.bin and lib/small.txt, the two files written by SetUp.
  EXPECT_EQ(info.value.Files.size(), 2u);
}

TEST_F(ServerFixture, QueryAnswersCarryValidatorsAndThePrecompressedCopyAsked) {
  auto client = Client();
  // The bytes as sent: the test compares them with the files.
  client.set_decompress(false);
  const std::string query =
      SignedQuery({{"appName", "demo"}, {"timestamp", Timestamp()}, {"version", "1.0.0.1"}});
  const std::string manifest = root + "/demo/1.0.0.10/manifest.json";
  struct Row {
    const char* accept;
    const char* coding;  // "" for the file itself
    std::string file;
  };
  // When both copies are acceptable zstd wins, whatever the order in the header. A quality of 0
  // rules a coding out, also written as 0.000, and coding names are compared without regard to
  // case. "br" has no copy on disk, so the file itself is sent; "*" accepts anything and gets
  // zstd.
  const std::vector<Row> rows = {
      {"identity", "", manifest},
      {"gzip", "gzip", manifest + ".gz"},
      {"zstd", "zstd", manifest + ".zst"},
      {"deflate, gzip, br, zstd", "zstd", manifest + ".zst"},
      {"zstd;q=0, gzip", "gzip", manifest + ".gz"},
      {"ZSTD;q=0.000, GZIP;q=0.5", "gzip", manifest + ".gz"},
      {"br", "", manifest},
      {"*", "zstd", manifest + ".zst"},
  };
  // Collects the tags of all eight rows. They fall on three representations (the file twice, gzip
  // three times, zstd three times), so the set must end with three: more would mean a tag that
  // changes between equal requests, fewer that two representations share one.
  std::set<std::string> tags;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.accept);
    auto answer = client.Get(query.c_str(), {{"Accept-Encoding", row.accept}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // A header that is absent reads as an empty string, so the rows with "" check that no
    // Content-Encoding was sent.
    EXPECT_EQ(answer->get_header_value("Content-Encoding"), row.coding);
    EXPECT_EQ(answer->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(answer->body, ReadFile(row.file));
    const std::string etag = answer->get_header_value("ETag");
    const std::string modified = answer->get_header_value("Last-Modified");
    // Must start with the quote itself, so a weak tag such as W/"x" fails here, and must have
    // something between the quotes.
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    tags.insert(etag);
    // The stored copy is current: 304 and no body, to the tag or to the date.
    for (const auto& condition :
         {httplib::Headers{{"If-None-Match", etag}},
          httplib::Headers{{"If-None-Match", "\"other\", W/" + etag}},
          httplib::Headers{{"If-Modified-Since", modified}}}) {
      httplib::Headers headers = condition;
      // The same Accept-Encoding goes along again, because tag and copy belong together: with
      // another one the server could choose another representation, whose tag does not match, and
      // answer 200.
      headers.emplace("Accept-Encoding", row.accept);
      auto again = client.Get(query.c_str(), headers);
      ASSERT_TRUE(again);
      // If-None-Match compares weakly and takes a list, so the tag also matches with W/ in front
      // and as the second entry.
      EXPECT_EQ(again->status, 304) << condition.begin()->first;
      EXPECT_EQ(again->body, "");
      EXPECT_EQ(again->get_header_value("ETag"), etag);
    }
    // The date alone would give 304 here, as the rows above showed. With If-None-Match present the
    // date must be ignored, so the foreign tag decides and the body is sent.
    auto other = client.Get(query.c_str(), {{"Accept-Encoding", row.accept},
                                            {"If-None-Match", "\"other\""},
                                            {"If-Modified-Since", modified}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << "a tag that does not match outweighs the date";
  }
  // A tag per representation.
  EXPECT_EQ(tags.size(), 3u);

  // The signature document too.
  auto signature = client.Get(SignatureQuery(query).c_str());
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->status, 200);
  auto unchanged = client.Get(SignatureQuery(query).c_str(),
                              {{"If-None-Match", signature->get_header_value("ETag")}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");

  // A validator never stands in for the query's signature.
  const std::string forged =
      SignedQuery({{"appName", "demo"}, {"timestamp", Timestamp()}, {"version", "1.0.0.1"}},
                  "WRONG-KEY-1");
  auto refused =
      client.Get(forged.c_str(), {{"If-None-Match", signature->get_header_value("ETag")}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // The manifest edited after its copies were made: the copies are stale, the file is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The pause before this makes the manifest's file time later than that of its .gz and .zst even
  // when file times advance in coarse steps; with equal times the copies would still count as
  // current. The extra space makes the new content differ from what the copies hold.
  const std::string edited = ReadFile(manifest) + " ";
  WriteFile(manifest, edited);
  auto fresh = client.Get(query.c_str(), {{"Accept-Encoding", "gzip, zstd"}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(fresh->body, edited);
}

TEST_F(ServerFixture, BadSignatureIsForbidden) {
  auto client = Client();
  const std::map<std::string, std::string> query = {
      {"appName", "demo"}, {"timestamp", Timestamp()}, {"version", "1.0.0.1"}};
  const std::string good_sign = CalcSign(kKey, query);
  // One fault per entry: a wrong key, no signature, a value changed after signing, a parameter
  // added after signing, and a signature short of its first character.
  const std::vector<std::string> refused = {
      SignedQuery(query, "WRONG-KEY-1"),
      "/update?appName=demo&timestamp=" + Timestamp() + "&version=1.0.0.1",
      "/update?appName=demo&timestamp=" + Timestamp() + "&version=1.0.0.2&sign=" + good_sign,
      "/update?appName=demo&timestamp=" + Timestamp() + "&version=1.0.0.1&mac=x&sign=" + good_sign,
      "/update?appName=demo&timestamp=" + Timestamp() +
          "&version=1.0.0.1&sign=" + good_sign.substr(1),
  };
  for (const auto& query : refused) {
    for (const std::string& target : {query, SignatureQuery(query)}) {
      auto response = client.Get(target.c_str());
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, 403) << target;
      // The status alone would not show a refusal that still carries part of a document in its
      // body, so both bodies are searched for words of the manifest and of the signature document.
      EXPECT_EQ(response->body.find("productname"), std::string::npos) << target;
      EXPECT_EQ(response->body.find("signatures"), std::string::npos) << target;
    }
  }
}

// A signed query is answered only near the time it was made, so a recorded one stops working.
TEST_F(ServerFixture, QueriesOutsideTheTimestampWindowAreRefused) {
  using std::chrono::minutes;
  auto client = Client();
  struct Case {
    std::optional<std::string> timestamp;  // none: no "timestamp" parameter
    int status;
  };
  // The window is 300 seconds either way: four minutes are 240 and pass, six are 360 and fail.
  // Both leave a minute of slack for the time since Timestamp() was first called. The remaining
  // rows are a well-formed time far in the past, an empty value, a word and no parameter at all.
  const std::vector<Case> cases = {
      {Timestamp(), 200},
      {Timestamp(-minutes(4)), 200},
      {Timestamp(minutes(4)), 200},
      {Timestamp(-minutes(6)), 403},
      {Timestamp(minutes(6)), 403},
      {"1700000000000", 403},
      {"", 403},
      {"soon", 403},
      {std::nullopt, 403},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> parameters = {{"appName", "demo"}, {"version", "1.0.0.1"}};
    if (c.timestamp) parameters["timestamp"] = *c.timestamp;
    // Signed over whatever the row contains, the missing timestamp included, so the signature is
    // right in every row and a 403 can only come from the time check.
    const std::string query = SignedQuery(parameters);
    for (const std::string& target : {query, SignatureQuery(query)}) {
      auto response = client.Get(target.c_str());
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, c.status) << target;
      if (c.status != 200) {
        EXPECT_EQ(response->body.find("productname"), std::string::npos) << target;
        EXPECT_EQ(response->body.find("signatures"), std::string::npos) << target;
      }
    }
  }
}

TEST_F(ServerFixture, UnknownProductIsNotFound) {
  auto client = Client();
  for (const std::string product : {"nobody", "empty-product", "..", "demo/1.0.0.10", "", "DEMO"}) {
    const std::string query =
        SignedQuery({{"appName", product}, {"timestamp", Timestamp()}, {"version", "1.0.0.1"}});
    for (const std::string& target : {query, SignatureQuery(query)}) {
      auto response = client.Get(target.c_str());
      ASSERT_TRUE(response) << target;
      EXPECT_EQ(response->status, 404) << target;
    }
  }
  // An unsigned release: the manifest, and no signature.
  const std::string plain =
      SignedQuery({{"appName", "plain"}, {"timestamp", Timestamp()}, {"version", "1.0.0.1"}});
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

// A release published while the server runs, with a delta from the earlier versions' file: the
// delta's address is served as packages are, whole and in ranges.
TEST_F(ServerFixture, DeltasAreServedAsPackages) {
  std::string changed = big;
  // Replaces seven bytes with seven others, so the file keeps its size and differs only at offset
  // 4096.
  changed.replace(4096, 7, "changed");
  WriteFile(dir / "release/app.bin", changed);
  // The base URL ends with a slash here and has none in SetUp; the address checked below has a
  // single slash all the same.
  auto report = publish::Publish({.product = "demo",
                                  .version = "1.0.0.11",
                                  .release_dir = dir / "release",
                                  .out_dir = root,
                                  .base_url = "http://127.0.0.1:1/",
                                  .min_version = ""});
  ASSERT_TRUE(report.ok()) << report.err.ToString();
  auto info = Deserialize<UpdateInfo>(ReadFile(root + "/demo/1.0.0.11/manifest.json"));
  ASSERT_TRUE(info.ok()) << info.err.ToString();
  ASSERT_EQ(info.value.Files[0].Name, "app.bin");
  // 1.0.0.9 and 1.0.0.10 had the same content: one delta.
  ASSERT_EQ(info.value.Files[0].Deltas.size(), 1u);
  const UpdateDelta& delta = info.value.Files[0].Deltas[0];
  ASSERT_TRUE(delta.Url.starts_with("http://127.0.0.1:1/demo/deltas/app.bin/")) << delta.Url;
  // Cuts off the base URL, whose port is not the one this server listens on. The rest,
  // "/demo/deltas/app.bin/...", serves both as the path to request and as the place of the file
  // below the root.
  const std::string path = delta.Url.substr(std::string("http://127.0.0.1:1").size());
  const std::string bytes = ReadFile(root + path);
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), delta.Size);
  // Keeps the range 5-14 requested below well inside the file.
  ASSERT_GT(bytes.size(), 20u);

  auto client = Client();
  auto whole = client.Get(path.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  // Compared inside EXPECT_TRUE so that a mismatch does not print the binary content, as EXPECT_EQ
  // would.
  EXPECT_TRUE(whole->body == bytes) << "delta bytes differ";
  auto part = client.Get(path.c_str(), {{"Range", "bytes=5-14"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a range are included: 5-14 is 14 - 5 + 1 = 10 bytes, the number that the log line
  // must show too.
  EXPECT_TRUE(part->body == bytes.substr(5, 10));
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "127.0.0.1 GET " + path + " 200 " + std::to_string(bytes.size()),
                       "127.0.0.1 GET " + path + " 206 10"}));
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
  // first and last are the offsets expected in the answer, both included. An end beyond the file
  // is lowered to size - 1, "-500" means the last 500 bytes, and a suffix longer than the file
  // gives all of it, still as 206.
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
  // HEAD announces the length that GET would send, while the body stays empty.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
  EXPECT_TRUE(head->body.empty());

  auto missing = client.Get("/demo/packages/nothing.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ServerFixture, IfRangeGivesAPieceOnlyOfTheSameFile) {
  auto client = Client();
  const std::string path = PackageUrlPath();
  const std::string package = ReadFile(root + path);
  auto whole = client.Get(path.c_str());
  ASSERT_TRUE(whole);
  const std::string etag = whole->get_header_value("ETag");
  const std::string date = whole->get_header_value("Last-Modified");
  ASSERT_TRUE(etag.starts_with('"') && etag.ends_with('"') && etag.size() > 2) << etag;
  ASSERT_TRUE(date.ends_with(" GMT")) << date;

  struct Case {
    std::string if_range;
    int status;
  };
  // If-Range needs a strong match, unlike If-None-Match, so the W/ form of the right tag does not
  // count. A validator that does not match is no error: the range is dropped and the whole file
  // comes with 200, which keeps a client from joining pieces of two different files.
  const std::vector<Case> cases = {
      {etag, 206}, {date, 206}, {"\"another\"", 200}, {"W/" + etag, 200},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
  };
  for (const Case& c : cases) {
    auto response = client.Get(path.c_str(), {{"Range", "bytes=1000-"}, {"If-Range", c.if_range}});
    ASSERT_TRUE(response) << c.if_range;
    EXPECT_EQ(response->status, c.status) << c.if_range;
    EXPECT_TRUE(response->body == (c.status == 206 ? package.substr(1000) : package)) << c.if_range;
  }

  // The file rewritten in place: the old tag no longer names it.
  const fs::path file = root + path;
  // Only the file time moves and the content stays, so the time alone has to change the tag. Two
  // seconds are more than the one-second steps of an HTTP date.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  auto changed = client.Get(path.c_str(), {{"Range", "bytes=1000-"}, {"If-Range", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
}

// The updater continues a cut package from this server with a range: only the missing half is sent.
TEST_F(ServerFixture, ACutDownloadIsContinuedWithARange) {
  const std::string path = PackageUrlPath();
  const std::string package = ReadFile(root + path);
  // Rounded down, so for an odd size the missing part is the larger one: of 7 bytes, 3 are there
  // and 4 are fetched.
  const size_t have = package.size() / 2;
  auto head = Client().Head(path.c_str());
  ASSERT_TRUE(head);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
  const ExpectedContent expected{static_cast<std::int64_t>(package.size()),
                                 hash_wrapper::GetStringMd5(package),
                                 hash_wrapper::GetStringSha256(package)};
  const std::string staged = dir / "staging/package.zip";
  fs::create_directories(dir / "staging");
  // Sets up what an interrupted download leaves behind: the first half of the package, with the
  // server's current ETag, which the HEAD request above was made for.
  lxu::testing::LeaveCutPart(staged, url, expected, package.substr(0, have),
                             head->get_header_value("ETag"));

  Result<http_wrapper> client = NewHttpClient(HttpProxy{});
  ASSERT_TRUE(client.ok());
  const Error err = DownloadResumable(client.value, url, staged, expected);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_TRUE(ReadFile(staged) == package);
  EXPECT_FALSE(fs::exists(staged + ".part"));
  const auto lines = Log();
  ASSERT_FALSE(lines.empty());
  // Only the last line counts, since the HEAD request is logged too. Status 206 with exactly the
  // missing bytes shows that the download was continued and not started again.
  EXPECT_EQ(lines.back(), "127.0.0.1 GET " + path + " 206 " + std::to_string(package.size() - have));
}

TEST_F(ServerFixture, OneConnectionServesManyRequests) {
  // Closes the socket also when an ASSERT leaves the test early.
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
  // Fifty requests on one socket, so a low limit on requests per connection would show up as a
  // closed connection or a "Connection: close" header.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(testing::SendSome(connection.fd, request), static_cast<long>(request.size()));
    std::string head;
    // An answer may arrive in several pieces, so it is read up to the blank line that ends the
    // head. The next request goes out only afterwards, so nothing of another answer can be in the
    // buffer.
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
  // A link inside the root that leads out of it: the last target below contains no ".." at all and
  // is caught only if the path is resolved before it is judged.
  fs::create_directory_symlink(dir.path(), root + "/demo/outside");
  auto client = Client();
  // The same escape in several spellings: plain, with encoded dots (%2e) and with encoded slashes
  // (%2f). "/demo%2f..%2f..%2fsecret.txt" decodes to "/demo/../../secret.txt", so a check made
  // before decoding would miss it.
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
      SignedQuery({{"appName", "demo"}, {"timestamp", Timestamp()}, {"version", "1.0.0.1"}});
  // Everything after the last '=', which is the signature because SignedQuery puts it at the end.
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
  // The last number is the count of body bytes sent: the range 10-109 gives 100, and the refused
  // path has an empty body. The order is certain because all requests used one connection.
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

// One loopback connection to the server, made from `source` (any 127.x.y.z address: the server
// tells clients apart by their address).
class Connection {
 public:
  Connection(const char* source, int port) : fd_(testing::OpenTcpSocket()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) testing::CloseSocket(fd_);
  }
  // A copy would close the same descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  // A short write counts as a failure; the rest is not sent again.
  bool Send(std::string_view data) {
    return testing::SendSome(fd_, data) == static_cast<long>(data.size());
  }
  // Reads until what came ends with `end` (true), the server closes the connection or `limit`
  // passes (false).
  bool ReadUntil(std::string_view end, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!received_.ends_with(end)) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  // Sends one more byte of a request every `interval` until the server closes the connection
  // (true) or `limit` passes (false).
  bool TrickleUntilClosed(std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A failed send is taken as a close: the server may have reset the connection before the
      // reading side noticed.
      if (!Send("a")) return true;
      // The read doubles as the pause between two bytes, and it is shortened near the deadline. It
      // returns false both for a quiet interval and for a close, so closed_ tells the two apart.
      if (!ReadSome(std::min(deadline, std::chrono::steady_clock::now() + interval)) && closed_) {
        return true;
      }
    }
    return false;
  }
  // Everything the server has sent.
  const std::string& received() const { return received_; }
  void ClearReceived() { received_.clear(); }
  bool closed() const { return closed_; }

 private:
  // One read, waiting until `deadline`; false when nothing came.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // When the deadline has passed the remaining time is negative and is raised to 0, which makes
    // this a check without waiting; a negative timeout could mean to wait forever. A timeout
    // leaves closed_ unset, so the caller can try again.
    if (testing::PollReadable(fd_, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      return false;
    }
    char buffer[4096];
    const long n = testing::ReceiveSome(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      closed_ = true;  // closed, or reset
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// A server over a folder with one small file, for clients that are slow or too many.
struct GuardFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<UpdateServer> server;

  // With every setting but those the test changes at its default.
  ServerConfig Config() const { return {.root = dir / "root", .sign_key = kKey}; }

  void Start(const ServerConfig& config) {
    // Written before the start because it also creates the root folder, without which Start()
    // fails.
    WriteFile(dir / "root/a.txt", "file a");
    server = std::make_unique<UpdateServer>(config, nullptr);
    ASSERT_TRUE(server->Start().ok());
  }
};

constexpr char kFetchA[] = "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// The start of a request whose head never ends.
constexpr char kEndlessHead[] = "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

TEST_F(GuardFixture, ARequestHeadMustArriveWithinTheHeadTimeout) {
  using std::chrono::milliseconds;
  ServerConfig config = Config();
  // Short enough to be reached quickly, while the limits of 4000 ms below leave ten times as much
  // for a slow machine.
  config.head_timeout = milliseconds(400);
  Start(config);

  // A byte every 100 ms keeps every single read short, but not the whole head.
  Connection slow("127.0.0.1", server->port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send(kEndlessHead));
  EXPECT_TRUE(slow.TrickleUntilClosed(milliseconds(100), milliseconds(4000)));
  // What the server sends before it closes is left open, be it an error or nothing; it must just
  // not be a served file.
  EXPECT_FALSE(slow.received().starts_with("HTTP/1.1 200")) << slow.received();

  // A head that comes in pieces but in time is served, and every request on a kept-alive
  // connection has a time of its own.
  Connection steady("127.0.0.1", server->port());
  ASSERT_TRUE(steady.connected());
  const std::string request = kFetchA;
  // The request has 40 characters, so the step is 40 / 3 + 1 = 14 and the pieces are 14, 14 and
  // 12. With 50 ms after each, the head is complete after about 100 ms, well within the 400.
  for (size_t at = 0; at < request.size(); at += request.size() / 3 + 1) {
    ASSERT_TRUE(steady.Send(request.substr(at, request.size() / 3 + 1)));
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(steady.ReadUntil("file a", milliseconds(4000))) << steady.received();
  EXPECT_TRUE(steady.received().starts_with("HTTP/1.1 200")) << steady.received();
  // Longer than the head timeout. The connection survives because the time runs from the first
  // byte of a request, not from the end of the one before.
  std::this_thread::sleep_for(milliseconds(600));
  // Otherwise the first answer, which already ends with "file a", would satisfy the next
  // ReadUntil() at once.
  steady.ClearReceived();
  ASSERT_TRUE(steady.Send(request));
  ASSERT_TRUE(steady.ReadUntil("file a", milliseconds(4000))) << steady.received();
  EXPECT_TRUE(steady.received().starts_with("HTTP/1.1 200")) << steady.received();
}

TEST_F(GuardFixture, ARequestHeadIsCutAfter64KiB) {
  ServerConfig config = Config();
  // Long enough that only the size can end the request.
  config.head_timeout = std::chrono::seconds(60);
  Start(config);
  Connection greedy("127.0.0.1", server->port());
  ASSERT_TRUE(greedy.connected());
  ASSERT_TRUE(greedy.Send(kEndlessHead));
  // A header line of 1 MiB that never ends; the server stops reading long before.
  const std::string piece(4096, 'a');
  // Up to 256 pieces of 4 KiB; the limit of 64 KiB is reached after 16. The loop ends early if the
  // server closes meanwhile, and otherwise the call below waits for the close.
  for (int i = 0; i < 256 && greedy.Send(piece); ++i) {
  }
  EXPECT_TRUE(
      greedy.TrickleUntilClosed(std::chrono::milliseconds(100), std::chrono::milliseconds(3000)));
  EXPECT_FALSE(greedy.received().starts_with("HTTP/1.1 200")) << greedy.received();
}

TEST_F(GuardFixture, ConnectionsFromOneAddressAreCapped) {
  using std::chrono::milliseconds;
  ServerConfig config = Config();
  config.max_client_connections = 2;
  Start(config);
  // Two kept-alive connections, each past a first request: both are being served.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Connection>("127.0.0.1", server->port()));
    ASSERT_TRUE(held.back()->connected());
    // Waiting for the answer matters: a connection that is merely established may not have been
    // counted by the server yet.
    ASSERT_TRUE(held.back()->Send(kFetchA));
    ASSERT_TRUE(held.back()->ReadUntil("file a", milliseconds(4000))) << held.back()->received();
  }

  Connection third("127.0.0.1", server->port());
  ASSERT_TRUE(third.connected());
  // The result is ignored, since the server may refuse and close before the request is sent.
  third.Send(kFetchA);
  EXPECT_FALSE(third.ReadUntil("file a", milliseconds(3000))) << third.received();
  // ReadUntil() also returns false on a timeout; this shows that the connection was refused and
  // not left waiting.
  EXPECT_TRUE(third.closed());
  EXPECT_FALSE(third.received().starts_with("HTTP/1.1 200")) << third.received();

  // Another address has connections of its own.
  Connection other("127.0.0.2", server->port());
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(kFetchA));
  EXPECT_TRUE(other.ReadUntil("file a", milliseconds(4000))) << other.received();

  // A place that ends is free again (once the server has seen the close).
  held.pop_back();
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The server notices the close on its own time, so the first attempts may still be refused. Each
  // attempt uses a new connection, which is closed at the end of the round.
  while (!served && std::chrono::steady_clock::now() < deadline) {
    Connection again("127.0.0.1", server->port());
    served =
        again.connected() && again.Send(kFetchA) && again.ReadUntil("file a", milliseconds(500));
  }
  EXPECT_TRUE(served);
}

TEST_F(GuardFixture, AFetchIsAnsweredWhileManySlowClientsWait) {
  ServerConfig config = Config();
  // Long enough that none of the slow clients is cut off during the test.
  config.head_timeout = std::chrono::seconds(60);
  Start(config);
  // 200 slow clients from 20 addresses, within the cap of each.
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 200; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 10);
    slow.push_back(std::make_unique<Connection>(source.c_str(), server->port()));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send(kEndlessHead)) << i;
  }

  httplib::Client client("127.0.0.1", server->port());
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  auto response = client.Get("/a.txt");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "file a");
  // Recorded for the test report only; the check on speed is the client's limit of three seconds.
  RecordProperty("fetch_microseconds", std::to_string(took.count()));
  std::printf("fetch with 200 slow clients open: %lld us\n", static_cast<long long>(took.count()));

  // Stopping does not wait for the slow clients either.
  auto stopped = std::async(std::launch::async, [this] { server->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

TEST(UpdateServer, StartFailsOnAMissingRootOrABusyPort) {
  TempDir dir;
  // Also covers destroying a server whose Start() failed.
  UpdateServer missing({.root = dir / "nowhere", .sign_key = kKey}, nullptr);
  EXPECT_FALSE(missing.Start().ok());

  UpdateServer first({.root = dir.str(), .sign_key = kKey}, nullptr);
  ASSERT_TRUE(first.Start().ok());
  // `first` must still be running here, as it holds the port that makes this start fail.
  UpdateServer second({.root = dir.str(), .port = first.port(), .sign_key = kKey}, nullptr);
  EXPECT_FALSE(second.Start().ok());
}

}  // namespace
}  // namespace lxu::server
