#include "update/update_http.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "model/update_info.h"
#include "support/capture_log.h"
#include "support/local_http_server.h"
#include "support/proxy_environment.h"
#include "support/raw_server.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using hash_wrapper::GetStringMd5;
using testing::CaptureLog;
using testing::LocalHttpServer;
using testing::LogLine;
using testing::RawServer;

constexpr char kKey[] = LXU_REQUEST_SIGN_KEY;

TEST(BuildRequestUrl, SignedQueryWithEncodedParameters) {
  struct Case {
    std::string base, product, mac, version;
    std::string url;  // "<sign>" stands for the MD5 of `signed_text`
    std::string signed_text;
    std::string logged_mac;
  };
  const Case cases[] = {
      {"http://u/check", "app", "  aa:bb  ", "1.0.0.1",
       "http://u/check?appName=app&mac=aa%3Abb&sign=<sign>&timestamp=1700000000123&version=1.0.0.1",
       "appaa:bb17000000001231.0.0.1K", "aa:bb"},
      {"http://u/check", "app", "   ", "1.0.0.1",
       "http://u/check?appName=app&sign=<sign>&timestamp=1700000000123&version=1.0.0.1",
       "app17000000001231.0.0.1K", ""},
      {"http://u/check", "app", "", "",
       "http://u/check?appName=app&sign=<sign>&timestamp=1700000000123&version=",
       "app1700000000123K", ""},
      // Only spaces are trimmed; a tab stays.
      {"http://u/check", "app", "\taa ", "1",
       "http://u/check?appName=app&mac=%09aa&sign=<sign>&timestamp=1700000000123&version=1",
       "app\taa17000000001231K", "\taa"},
      {"http://u/check", "", "m", "1",
       "http://u/check?appName=&mac=m&sign=<sign>&timestamp=1700000000123&version=1",
       "m17000000001231K", "m"},
      {"https://u/check", "a&b#c?d=e f", "", "\xC3\xA9",
       "https://u/"
       "check?appName=a%26b%23c%3Fd%3De%20f&sign=<sign>&timestamp=1700000000123&version=%C3%A9",
       "a&b#c?d=e f1700000000123\xC3\xA9K", ""},
      // A base with a query keeps it.
      {"http://u/check?channel=beta", "app", "", "1",
       "http://u/check?channel=beta&appName=app&sign=<sign>&timestamp=1700000000123&version=1",
       "app17000000001231K", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CaptureLog log;
    std::string expected = c.url;
    // The 6 is the length of "<sign>". Each expected address must contain that marker, otherwise
    // find gives npos and replace throws.
    expected.replace(expected.find("<sign>"), 6, GetStringMd5(c.signed_text));
    EXPECT_EQ(buildRequestUrlWith(c.base, c.product, c.mac, c.version, "K", 1700000000123),
              expected);
    // The record is expected even when the mac is blank, and then shows empty brackets. The
    // capture is created anew for each case, so exactly one line must be there.
    EXPECT_EQ(
        log.lines(),
        (std::vector<LogLine>{{Level::kInfo, "update request mac is [" + c.logged_mac + "]."}}));
  }
}

TEST(BuildRequestUrl, SignsWithTheBuildKeyAndTheCurrentTime) {
  CaptureLog log;
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two clock readings enclose the call, so the timestamp can be checked as a range without a
  // fixed time.
  const long long before = now();
  const std::string url = buildRequestUrl("http://u/check", "app", " m ", "1.0.0.1", kKey);
  const long long after = now();

  const std::string prefix = "http://u/check?appName=app&mac=m&sign=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::size_t timestamp_at = url.find("&timestamp=");
  ASSERT_NE(timestamp_at, std::string::npos);
  const std::string sign = url.substr(prefix.size(), timestamp_at - prefix.size());
  const std::size_t version_at = url.find("&version=1.0.0.1");
  ASSERT_NE(version_at, std::string::npos);
  // The 11 is the length of "&timestamp=". The value ends where "&version=" begins, because the
  // parameters appear in name order.
  const std::string timestamp = url.substr(timestamp_at + 11, version_at - timestamp_at - 11);
  // Thirteen digits confirm milliseconds: a present-day count in seconds has ten.
  EXPECT_EQ(timestamp.size(), 13u);
  EXPECT_GE(std::stoll(timestamp), before);
  EXPECT_LE(std::stoll(timestamp), after);
  // The signature is rebuilt from the timestamp found in the address, which shows that the time
  // sent is also the time signed. The mac counts as "m", without its spaces.
  EXPECT_EQ(sign, GetStringMd5("appm" + timestamp + "1.0.0.1" + kKey));
  EXPECT_EQ(BuiltInRequestKey(), kKey);
  // The key may enter the address only through the hash, and the log not at all.
  EXPECT_EQ(url.find(kKey), std::string::npos);
  for (const auto& line : log.messages()) EXPECT_EQ(line.find(kKey), std::string::npos);
}

class GetUpdateInfoTest : public ::testing::Test {
 protected:
  testing::ProxyEnvironment env_;
};

// Full round trip: the handler works out the signature from the decoded parameters and answers 403
// on a mismatch. The values "a&b c" and "mac#1" would break the query if they were not
// percent-encoded.
TEST_F(GetUpdateInfoTest, ServerReceivesTheSignedQueryAndTheManifestComesBack) {
  // Declared before the server, whose handler writes to it by reference, so that it outlives the
  // server. It is read only after the request has returned.
  std::vector<std::string> seen;
  LocalHttpServer server([&seen](httplib::Server& s) {
    s.Get("/check", [&seen](const httplib::Request& req, httplib::Response& res) {
      const std::string expected_sign =
          GetStringMd5(req.get_param_value("appName") + req.get_param_value("mac") +
                       req.get_param_value("timestamp") + req.get_param_value("version") + kKey);
      seen = {req.get_param_value("appName"), req.get_param_value("version"),
              req.get_param_value("mac")};
      if (req.get_param_value("sign") != expected_sign) {
        res.status = 403;
        res.set_content("bad sign", "text/plain");
        return;
      }
      // The body starts with a UTF-8 byte order mark, so the parse below also shows that a
      // manifest with one is accepted.
      res.set_content(
          "\xEF\xBB\xBF{\"ProductName\":\"a&b c\",\"Version\":\"1.0.0.2\",\"files\":[]}",
          "application/json");
    });
  });
  CaptureLog log;
  const std::string url = buildRequestUrl(server.Url("/check"), "a&b c", "mac#1", "1.0.0.1", kKey);
  auto body = getUpdateInfo(url, ProxyConfig{});
  ASSERT_TRUE(body.ok()) << body.err.ToString();
  EXPECT_EQ(seen, (std::vector<std::string>{"a&b c", "1.0.0.1", "mac#1"}));
  auto info = Deserialize<UpdateInfo>(body.value);
  ASSERT_TRUE(info.ok()) << body.value;
  EXPECT_EQ(info.value.String(), "update info, product:a&b c, version:1.0.0.2, file count:0");
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{Level::kInfo, "update request mac is [mac#1]."}}));
}

TEST_F(GetUpdateInfoTest, AnErrorStatusIsLoggedAndItsPageNeverRead) {
  // 404 from the server, 403 from a proxy, 304 to a query that asked nothing conditional.
  for (int status : {404, 403, 500, 304}) {
    LocalHttpServer server([status](httplib::Server& s) {
      s.Get("/check", [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (status != 304)
          res.set_content(R"({"ProductName":"x","Version":"1.0.0.2","files":[]})", "application/json");
      });
    });
    CaptureLog log;
    const std::string url = server.Url("/check?appName=x");
    auto body = getUpdateInfo(url, ProxyConfig{});
    ASSERT_FALSE(body.ok()) << status;
    EXPECT_EQ(body.value, "");
    EXPECT_EQ(log.lines(),
              (std::vector<LogLine>{{Level::kError, "update query failed: Get \"" + url +
                                                        "\": the server answered with status " +
                                                        std::to_string(status)}}));
  }
}

// The head promises 500 bytes but only 15 follow before the handler ends, so the response starts
// well and the body read fails.
TEST_F(GetUpdateInfoTest, BodyCutShortIsLoggedAndReturned) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    testing::ReadRequestHead(fd, stopping);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version\":\"1.0");
  });
  CaptureLog log;
  auto body = getUpdateInfo(server.Url("/check"), ProxyConfig{});
  ASSERT_FALSE(body.ok());
  // The part that did arrive is dropped, so a caller cannot mistake it for a manifest.
  EXPECT_EQ(body.value, "");
  // The log line carries the same error text that the caller receives.
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{Level::kError, "body read fail: " + body.err.message()}}));
}

TEST_F(GetUpdateInfoTest, TransportFailureIsLoggedWithTheTransportsMessage) {
  // A server that hangs up without answering.
  RawServer server(
      [](int fd, const std::atomic<bool>& stopping) { testing::ReadRequestHead(fd, stopping); });
  CaptureLog log;
  auto body = getUpdateInfo(server.Url("/check"), ProxyConfig{});
  EXPECT_FALSE(body.ok());
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{Level::kError, "update query failed: " + body.err.message()}}));
  EXPECT_NE(body.err.message().find("Empty reply from server"), std::string::npos)
      << body.err.message();
}


// Compressed bodies as a server that never looks at Accept-Encoding sends them.
std::string Deflated(std::string_view bytes, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
std::string Gzipped(std::string_view bytes) { return Deflated(bytes, 15 + 16); }
std::string Zstded(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Answers every request with `body` under `coding`, whatever was asked; keeps the request heads.
class EncodingServer {
 public:
  EncodingServer(std::string coding, std::string body)
      : server_([this, coding, body](int fd, const std::atomic<bool>& stopping) {
          std::string head = testing::ReadRequestHead(fd, stopping);
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body);
        }) {}
  std::string Url() const { return server_.Url("/update?appName=x"); }
  std::string Head() {
    std::lock_guard lock(mu_);
    return heads_.empty() ? "" : heads_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  RawServer server_;
};

const std::string kManifest =
    R"({"ProductName":"x","Version":"1.0.0.2","files":[)" + std::string(4000, ' ') + "]}";

TEST_F(GetUpdateInfoTest, CompressedAnswersAreDecoded) {
  struct Row {
    const char* coding;
    std::string body;
  };
  for (const Row& row : {Row{"gzip", Gzipped(kManifest)}, Row{"zstd", Zstded(kManifest)},
                         Row{"deflate", Deflated(kManifest, 15)}}) {
    SCOPED_TRACE(row.coding);
    ASSERT_LT(row.body.size(), kManifest.size() / 4);
    EncodingServer server(row.coding, row.body);
    GetOptions options;
    options.compressed = true;
    CaptureLog log;
    Result<UpdateDocument> answer =
        queryUpdateDocument(server.Url(), ProxyConfig{}, {}, http_wrapper::kMaxGetBody, options);
    ASSERT_TRUE(answer.ok()) << answer.err.ToString();
    EXPECT_EQ(answer.value.status, 200);
    EXPECT_EQ(answer.value.body, kManifest);
    EXPECT_TRUE(log.lines().empty());
    // The query offers the codings it can decode.
    const std::string head = server.Head();
    const size_t offer = head.find("Accept-Encoding: ");
    ASSERT_NE(offer, std::string::npos) << head;
    const std::string offered = head.substr(offer, head.find("\r\n", offer) - offer);
    EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
    EXPECT_NE(offered.find("zstd"), std::string::npos) << offered;
  }
}

TEST_F(GetUpdateInfoTest, AnswerInflatingPastTheBoundIsRefusedThere) {
  // 20 MiB of zeros in about 20 KB.
  const std::string bomb = Gzipped(std::string(std::size_t{20} << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u * 1024);
  EncodingServer server("gzip", bomb);
  GetOptions options;
  options.compressed = true;
  CaptureLog log;
  Result<UpdateDocument> answer =
      queryUpdateDocument(server.Url(), ProxyConfig{}, {}, http_wrapper::kMaxGetBody, options);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.value.body, "");
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{Level::kError, "body read fail: " + answer.err.message()}}));
}
}  // namespace
}  // namespace lxu
