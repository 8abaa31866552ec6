#include "utils/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_log.h"
#include "support/local_http_server.h"
#include "support/loopback_daemon.h"
#include "support/proxy_environment.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "support/wait_for.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::LocalHttpServer;
using testing::ProxyEnvironment;
using testing::RawServer;
using testing::TempDir;

const HttpLimits kShortLimits{std::chrono::seconds(5), std::chrono::seconds(1)};

// A stand-in proxy that keeps every request head it receives. A CONNECT is refused with 407; any
// other request is answered "proxied".
class RecordingProxy {
 public:
  RecordingProxy()
      : server_([this](int fd, const std::atomic<bool>& stopping) {
          const std::string head = testing::ReadRequestHead(fd, stopping);
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          if (head.starts_with("CONNECT ")) {
            testing::SendAll(
                fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
          } else {
            testing::SendAll(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
          }
        }) {}

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  RawServer server_;
};

int FreePort() {
  const int fd = testing::OpenTcpSocket();
  testing::BindLoopback(fd);
  const int port = testing::LocalPort(fd);
  testing::CloseSocket(fd);
  return port;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Starts connecting to 127.0.0.1:`port` without waiting for the answer; the socket, or -1.
int StartConnecting(int port) {
  const int fd = testing::OpenTcpSocket();
  if (fd < 0) return -1;
#ifdef _WIN32
  u_long non_blocking = 1;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &non_blocking);
#else
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
  const sockaddr_in address = Loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

#ifndef _WIN32
// tinyproxy in the foreground on a loopback port, demanding Basic credentials; stopped at the end.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir& dir, const std::string& user, const std::string& password)
      : log_path_(dir / "tinyproxy.log") {
    const int port = FreePort();
    const std::string config = dir / "tinyproxy.conf";
    testing::WriteFile(
        config, "Port " + std::to_string(port) +
                    "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 10\n"
                    "BasicAuth " +
                    user + " " + password + "\nLogFile \"" + log_path_ + "\"\nLogLevel Connect\n");
    daemon_ = testing::LoopbackDaemon::Start("/usr/bin/tinyproxy", {"-d", "-c", config}, port,
                                             std::chrono::seconds(5), start_error_);
  }
  bool running() const { return daemon_ && daemon_->Running(); }
  const std::string& start_error() const { return start_error_; }
  std::string Address() const { return daemon_->address(); }
  std::string Log() const { return testing::ReadFile(log_path_); }

 private:
  std::string log_path_;
  std::string start_error_;
  std::unique_ptr<testing::LoopbackDaemon> daemon_;
};
#endif  // !_WIN32

http_wrapper Client(const HttpProxy& proxy = {}, const HttpLimits& limits = kShortLimits) {
  auto client = NewHttpClient(proxy, limits);
  EXPECT_TRUE(client.ok()) << client.err.ToString();
  return std::move(client.value);
}

HttpProxy Through(const std::string& address, const std::string& user = "",
                  const std::string& password = "") {
  return HttpProxy{true, "http", address, user, password};
}

bool ContainsNoCase(std::string text, std::string part) {
  for (auto* s : {&text, &part}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text.find(part) != std::string::npos;
}

class HttpTest : public ::testing::Test {
 protected:
  ProxyEnvironment env_;
  TempDir dir_;
};

TEST_F(HttpTest, DownloadWritesWhateverBodyTheServerSends) {
  LocalHttpServer server([](httplib::Server& s) {
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body>not found</body></html>", "text/html");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("short", "text/plain");
    });
  });
  struct Case {
    std::string url_path;
    std::string file;
    std::optional<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {"/empty", "empty.bin", std::nullopt, ""},
      {"/missing", "page.html", std::nullopt, "<html><body>not found</body></html>"},
      {"/broken", "broken.txt", std::nullopt, "oops"},
      {"/short", "existing.bin", std::string(4096, 'o'), "short"},
      {"/short", "new/folder/deep/file.zip", std::nullopt, "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ / c.file;
    if (c.existing) testing::WriteFile(path, *c.existing);
    CaptureLog log;
#ifdef _WIN32
    Error err = Client().Download(server.Url(c.url_path), path);
#else
    const mode_t previous_mask = ::umask(022);
    Error err = Client().Download(server.Url(c.url_path), path);
    ::umask(previous_mask);
#endif
    ASSERT_TRUE(err.ok()) << err.ToString();
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(testing::ReadFile(path), c.expected);
    if (!c.existing) {
#ifdef _WIN32
      // Windows files are made writable: no read-only attribute.
      EXPECT_EQ(testing::ModeOf(path), 0666);
#else
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u);
#endif
    }
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front(),
              (testing::LogLine{Level::kInfo, "from [" + server.Url(c.url_path) +
                                                  "] downlaod to [" + path + "]..."}));
  }
}

TEST_F(HttpTest, DownloadDigestsAreThoseOfTheBodyWritten) {
  // Many writes' worth, not a multiple of any buffer.
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  LocalHttpServer server([&body](httplib::Server& s) {
    s.Get("/big", [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  });
  for (const bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    const std::string path = dir_ / "big.zip";
    hash_wrapper::FileDigests digests{"stale", "stale"};
    ASSERT_TRUE(Client().Download(server.Url("/big"), path, std::nullopt, &digests, sha256).ok());
    EXPECT_EQ(testing::ReadFile(path), body);
    EXPECT_EQ(digests.md5, hash_wrapper::GetStringMd5(body));
    EXPECT_EQ(digests.sha256, sha256 ? hash_wrapper::GetStringSha256(body) : "");
    // A body cut off by its size limit gives no digests.
    digests = {"stale", "stale"};
    EXPECT_FALSE(Client().Download(server.Url("/big"), path, 1024, &digests, sha256).ok());
    EXPECT_EQ(digests.md5, "");
    EXPECT_EQ(digests.sha256, "");
  }
}

TEST_F(HttpTest, FileThatCannotBeCreatedIsLoggedAndReturned) {
  LocalHttpServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("content", "text/plain");
    });
  });
  std::filesystem::create_directories(dir_ / "a-folder");
  testing::WriteFile(dir_ / "a-file", "x");
  for (const std::string& path : {dir_ / "a-folder", dir_ / "a-file/below.zip"}) {
    SCOPED_TRACE(path);
    CaptureLog log;
    Error err = Client().Download(server.Url("/file"), path);
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(err.message().starts_with("open " + path + ": ")) << err.message();
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(
        log.lines().back(),
        (testing::LogLine{Level::kError, "create download file fail,file is [" + path + "]."}));
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "a-file"), "x");
}

TEST_F(HttpTest, FailureBeforeTheResponseLeavesThePathUntouched) {
  std::atomic<int> loops{0};
  LocalHttpServer server([&loops](httplib::Server& s) {
    s.Get("/loop", [&loops](const httplib::Request&, httplib::Response& res) {
      ++loops;
      res.set_redirect("/loop");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
  });
  RawServer hang_up(
      [](int fd, const std::atomic<bool>& stopping) { testing::ReadRequestHead(fd, stopping); });
  RawServer silent([](int fd, const std::atomic<bool>& stopping) {
    testing::ReadRequestHead(fd, stopping);
    testing::WaitForStop(stopping);
  });
  struct Case {
    std::string name;
    std::string url;
    std::string error_part;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", ""},
      {"redirect loop", server.Url("/loop"), "stopped after 10 redirects"},
      {"redirect off http", server.Url("/to-file"), ""},
      {"closed without answer", hang_up.Url("/x"), ""},
      {"no answer within the stall limit", silent.Url("/x"), ""},
      {"not http", "file:///etc/hostname", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = dir_ / "missing/fresh.zip";
    const std::string kept = dir_ / "kept.zip";
    testing::WriteFile(kept, "previous content");
    auto client = Client();
    const auto started = std::chrono::steady_clock::now();
    Error fresh_err = client.Download(c.url, fresh);
    Error kept_err = client.Download(c.url, kept);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
    EXPECT_FALSE(fresh_err.ok());
    EXPECT_FALSE(kept_err.ok());
    EXPECT_NE(fresh_err.message().find(c.error_part), std::string::npos) << fresh_err.message();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
    EXPECT_EQ(testing::ReadFile(kept), "previous content");
    auto got = client.Get(c.url);
    EXPECT_FALSE(got.ok());
  }
  // One request and ten followed redirects per attempt, three attempts.
  EXPECT_EQ(loops.load(), 3 * 11);
}

TEST_F(HttpTest, ConnectLimitAbandonsAConnectionThatIsNeverAccepted) {
  // A listener whose accept queue is full: further connection attempts go unanswered.
  const int listener = testing::OpenTcpSocket();
  ASSERT_TRUE(testing::BindLoopback(listener));
  ASSERT_EQ(::listen(listener, 0), 0);
  const int port = testing::LocalPort(listener);
  ASSERT_NE(port, 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(StartConnecting(port));
  std::this_thread::sleep_for(100ms);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/package.zip";
  const std::string path = dir_ / "never.zip";
  auto client = Client({}, HttpLimits{std::chrono::seconds(1), std::chrono::seconds(30)});
  const auto started = std::chrono::steady_clock::now();
  Error err = client.Download(url, path);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(err.ok());
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const int fd : queued) testing::CloseSocket(fd);
  testing::CloseSocket(listener);
}

TEST_F(HttpTest, FollowsTenRedirects) {
  LocalHttpServer server([](httplib::Server& s) {
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1), left % 2 == 0 ? 302 : 307);
      }
    });
  });
  auto client = Client();
  const std::string path = dir_ / "arrived.txt";
  ASSERT_TRUE(client.Download(server.Url("/hop/10"), path).ok());
  EXPECT_EQ(testing::ReadFile(path), "arrived");
  auto got = client.Get(server.Url("/hop/10"));
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_EQ(got.value.body, "arrived");
  EXPECT_FALSE(client.Get(server.Url("/hop/11")).ok());
}

TEST_F(HttpTest, BodyCutShortKeepsThePartialFile) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    testing::ReadRequestHead(fd, stopping);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
  });
  const std::string path = dir_ / "partial.zip";
  auto client = Client();
  Error err = client.Download(server.Url("/package.zip"), path);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(testing::ReadFile(path), std::string(40, 'x'));

  auto got = client.Get(server.Url("/manifest"));
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_FALSE(got.value.body_error.ok());
  EXPECT_EQ(got.value.body, std::string(40, 'x'));
}

TEST_F(HttpTest, StalledBodyIsAbandonedByTheStallLimit) {
  // Headers, then nothing.
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    testing::ReadRequestHead(fd, stopping);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    testing::WaitForStop(stopping);
  });
  const std::string path = dir_ / "stalled.zip";
  testing::WriteFile(path, "previous content");
  auto client = Client({}, HttpLimits{std::chrono::seconds(5), std::chrono::seconds(2)});
  const auto started = std::chrono::steady_clock::now();
  Error err = client.Download(server.Url("/package.zip"), path);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(err.ok());
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 8s);
  // The headers were complete, so the file was started (empty).
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(testing::ReadFile(path), "");

  auto got = Client().Get(server.Url("/manifest"));
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_FALSE(got.value.body_error.ok());
}

TEST_F(HttpTest, DownloadStopsABodyGrowingPastTheLimit) {
  constexpr std::size_t kHuge = std::size_t{64} << 20;
  std::atomic<std::size_t> sent{0};
  LocalHttpServer server([&sent](httplib::Server& s) {
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    s.Get("/huge", [&sent](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/zip",
                                       [&sent](size_t offset, httplib::DataSink& sink) {
                                         static const std::string chunk(64 * 1024, 'z');
                                         if (offset >= kHuge) {
                                           sink.done();
                                           return true;
                                         }
                                         sent += chunk.size();
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
  });
  struct Case {
    std::string url_path;
    std::int64_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"/small", 10, true}, {"/small", 9, false}, {"/empty", 0, true}, {"/huge", 100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_path + " " + std::to_string(c.limit));
    const std::string path = dir_ / "limited.zip";
    Error err = Client().Download(server.Url(c.url_path), path, c.limit);
    EXPECT_EQ(err.ok(), c.ok) << err.ToString();
    if (!c.ok) {
      EXPECT_EQ(err.message(), "download exceeds the declared size");
    }
    EXPECT_LE(std::filesystem::file_size(path), static_cast<std::uintmax_t>(c.limit));
  }
  EXPECT_LT(sent.load(), kHuge);
}

TEST_F(HttpTest, RangedDownloadReportsTheHeadItWasAnswered) {
  struct Case {
    std::string headers;
    std::int64_t first, last, total;
  };
  // Content-Range texts a server may send, hostile ones among them.
  const std::vector<Case> cases = {
      {"Content-Range: bytes 4-9/10\r\n", 4, 9, 10},
      {"Content-Range: bytes */10\r\n", -1, -1, 10},
      {"Content-Range: bytes 9-4/10\r\n", -1, -1, 10},
      {"Content-Range: bytes 4-9/*\r\n", 4, 9, -1},
      {"Content-Range: bytes 99999999999999999999-1/2\r\n", -1, -1, 2},
      {"Content-Range: bytes -4-9/10\r\n", -1, -1, 10},
      {"Content-Range: items 4-9/10\r\n", -1, -1, -1},
      {"", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    RawServer server([&c](int fd, const std::atomic<bool>& stopping) {
      testing::ReadRequestHead(fd, stopping);
      testing::SendAll(fd, "HTTP/1.1 206 Partial Content\r\n" + c.headers +
                               "ETag: \"t1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 "
                               "GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    RangedDownload request;
    request.place = [](const DownloadHead&) { return Result<std::int64_t>{0, {}}; };
    const RangedOutcome outcome = Client().DownloadRange(server.Url("/p"), dir_ / "p", request);
    ASSERT_TRUE(outcome.err.ok()) << outcome.err.ToString();
    ASSERT_TRUE(outcome.head_seen);
    EXPECT_EQ(outcome.head.status, 206);
    EXPECT_EQ(outcome.head.range_first, c.first);
    EXPECT_EQ(outcome.head.range_last, c.last);
    EXPECT_EQ(outcome.head.range_total, c.total);
    EXPECT_EQ(outcome.head.etag, "\"t1\"");
    EXPECT_EQ(outcome.head.last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_TRUE(outcome.head.accepts_ranges);
  }
}

TEST_F(HttpTest, RangedDownloadWritesWherePlacedAndNeverPastTheBound) {
  std::mutex mu;
  std::vector<std::string> heads;
  RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    const std::string head = testing::ReadRequestHead(fd, stopping);
    {
      std::lock_guard lock(mu);
      heads.push_back(head);
    }
    testing::SendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\n"
                         "Content-Length: 6\r\nConnection: close\r\n\r\nabcdef");
  });
  struct Case {
    std::string name;
    std::int64_t max_bytes;
    bool refuse;  // `place` answers with an error
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"placed at byte 4", 10, false, "0123abcdef", ""},
      // The run of bytes that would cross the bound is not written at all.
      {"bound at 8", 8, false, "0123", "download exceeds the declared size"},
      {"refused", 10, true, "0123456789", "not this one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "ranged.zip";
    testing::WriteFile(path, "0123456789");
    RangedDownload request;
    request.from = 4;
    request.if_range = "\"t1\"";
    request.max_bytes = c.max_bytes;
    request.place = [&c](const DownloadHead& head) {
      return c.refuse ? Result<std::int64_t>{0, Error("not this one")}
                      : Result<std::int64_t>{head.range_first, {}};
    };
    std::string seen;
    request.written = [&seen](const char* data, std::size_t size) { seen.append(data, size); };
    const RangedOutcome outcome = Client().DownloadRange(server.Url("/ranged"), path, request);
    EXPECT_EQ(outcome.err.ok() ? "" : outcome.err.message(), c.error);
    EXPECT_EQ(testing::ReadFile(path), c.file);
    EXPECT_EQ(seen, c.file.substr(4, c.refuse ? 0 : std::string::npos));
    std::lock_guard lock(mu);
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find("\r\nRange: bytes=4-\r\n"), std::string::npos) << heads.back();
    EXPECT_NE(heads.back().find("\r\nIf-Range: \"t1\"\r\n"), std::string::npos) << heads.back();
  }
}

TEST_F(HttpTest, GetReadsTheBodyWhateverTheStatusUpToTheLimit) {
  LocalHttpServer server([](httplib::Server& s) {
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content_provider(std::stoul(req.matches[1]), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(64 * 1024, 'b');
                                 (void)offset;
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>gone</html>", "text/html");
    });
  });
  struct Case {
    std::string url_path;
    std::optional<std::size_t> max_body;
    long status;
    std::size_t body_size;
    bool body_ok;
  };
  const std::size_t limit = http_wrapper::kMaxGetBody;
  const Case cases[] = {
      {"/missing", std::nullopt, 404, 17, true},
      {"/bytes/10", 10, 200, 10, true},
      {"/bytes/11", 10, 200, 10, false},
      {"/bytes/" + std::to_string(limit), std::nullopt, 200, limit, true},
      {"/bytes/" + std::to_string(limit + 1), std::nullopt, 200, 0, false},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_path);
    auto got = c.max_body ? client.Get(server.Url(c.url_path), *c.max_body)
                          : client.Get(server.Url(c.url_path));
    ASSERT_TRUE(got.ok()) << got.err.ToString();
    EXPECT_EQ(got.value.status, c.status);
    EXPECT_EQ(got.value.body_error.ok(), c.body_ok) << got.value.body_error.ToString();
    if (c.body_ok) {
      EXPECT_EQ(got.value.body.size(), c.body_size);
    } else {
      EXPECT_LE(got.value.body.size(), c.max_body.value_or(limit));
    }
  }
  EXPECT_EQ(client.Get(server.Url("/missing")).value.body, "<html>gone</html>");
}

TEST_F(HttpTest, ProxyCredentialsTravelOnlyOnTheConnectRequest) {
  struct Case {
    std::string user;
    std::string password;
    std::string scheme;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"user", "pass", "https", "Proxy-Authorization: Basic dXNlcjpwYXNz"},
      {"alice", "s3:cr\xC3\xA9t", "https", "Proxy-Authorization: Basic YWxpY2U6czM6Y3LDqXQ="},
      {"user", "pass", "http", std::nullopt},
      {"user", "", "https", std::nullopt},
      {"", "pass", "https", std::nullopt},
      {"", "", "https", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password + " " + c.scheme);
    RecordingProxy proxy;
    CaptureLog log;
    auto client = Client(Through(proxy.Address(), c.user, c.password));
    auto got = client.Get(c.scheme + "://127.0.0.1:4433/manifest");
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    if (c.scheme == "https") {
      EXPECT_TRUE(heads[0].starts_with("CONNECT 127.0.0.1:4433 HTTP/1.1\r\n")) << heads[0];
      EXPECT_FALSE(got.ok());
    } else {
      EXPECT_TRUE(heads[0].starts_with("GET http://127.0.0.1:4433/manifest HTTP/1.1\r\n"))
          << heads[0];
      ASSERT_TRUE(got.ok()) << got.err.ToString();
      EXPECT_EQ(got.value.body, "proxied");
    }
    if (c.header) {
      EXPECT_NE(heads[0].find("\r\n" + *c.header + "\r\n"), std::string::npos) << heads[0];
    } else {
      EXPECT_FALSE(ContainsNoCase(heads[0], "proxy-authorization")) << heads[0];
    }
    if (!c.password.empty()) {
      for (const auto& line : log.messages())
        EXPECT_EQ(line.find(c.password), std::string::npos) << line;
    }
  }
}

TEST_F(HttpTest, EnabledProxyCarriesLoopbackAndNoProxyTargetsToo) {
  env_.Set({{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "*"}});
  LocalHttpServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  RecordingProxy proxy;
  auto client = Client(Through(proxy.Address()));
  const std::string path = dir_ / "via-proxy.txt";
  ASSERT_TRUE(client.Download(server.Url("/file"), path).ok());
  EXPECT_EQ(testing::ReadFile(path), "proxied");
  auto got = client.Get("http://localhost:" + std::to_string(server.port()) + "/file");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.body, "proxied");
  EXPECT_EQ(proxy.heads().size(), 2u);
  EXPECT_TRUE(server.paths().empty());
}

TEST_F(HttpTest, DisabledProxyFollowsTheEnvironment) {
  LocalHttpServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  struct Case {
    std::map<std::string, std::string> env;
    bool via_proxy;
  };
  const std::string p = "PROXY";  // replaced by the proxy's URL below
  const Case cases[] = {
      {{}, false},
      {{{"http_proxy", p}}, true},
      {{{"HTTP_PROXY", p}}, true},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", p}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"https_proxy", p}, {"HTTPS_PROXY", p}}, false},
  };
  for (const Case& c : cases) {
    ProxyEnvironment env;
    RecordingProxy proxy;
    std::string description;
    for (auto [name, value] : c.env) {
      if (value == p) value = "http://" + proxy.Address();
      env.Set({{name, value}});
      description += name + "=" + value + " ";
    }
    SCOPED_TRACE(description);
    auto got = Client().Get(server.Url("/file"));
    ASSERT_TRUE(got.ok()) << got.err.ToString();
    EXPECT_EQ(got.value.body, c.via_proxy ? "proxied" : "direct");
    EXPECT_EQ(proxy.heads().size(), c.via_proxy ? 1u : 0u);
  }
}

TEST_F(HttpTest, UnparsableProxyAddressIsLoggedAndRequestsGoDirect) {
  LocalHttpServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  RecordingProxy proxy;
  // Neither the configured proxy nor the environment's is used.
  env_.Set({{"http_proxy", "http://" + proxy.Address()}});
  const HttpProxy config{true, "http", "127.0.0.1 :" + std::to_string(FreePort()), "user",
                         "secret-pw"};

  // What the URL parser says about that address, logged alone.
  CURLU* url = curl_url();
  const CURLUcode code = curl_url_set(url, CURLUPART_URL, ("http://" + config.address).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(url);
  ASSERT_NE(code, CURLUE_OK);
  const std::string parser_text = curl_url_strerror(code);

  CaptureLog log;
  auto client = NewHttpClient(config, kShortLimits);
  EXPECT_TRUE(client.err.ok());
  EXPECT_EQ(log.lines(), (std::vector<testing::LogLine>{{Level::kError, parser_text}}));
  auto got = client.value.Get(server.Url("/file"));
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.body, "direct");
  EXPECT_TRUE(proxy.heads().empty());
}

TEST_F(HttpTest, TinyproxyTunnelsOnlyWithTheRightCredentials) {
#ifdef _WIN32
  GTEST_SKIP() << "tinyproxy is a Linux program";
#else
  const std::string password = "s3cret-PW";
  Tinyproxy tinyproxy(dir_, "user", password);
  ASSERT_TRUE(tinyproxy.running()) << tinyproxy.start_error() << "\n" << tinyproxy.Log();
  struct Case {
    std::string user;
    std::string password;
    // How tinyproxy answers the CONNECT; empty: the tunnel is opened.
    std::string refusal;
  };
  const Case cases[] = {{"user", password, ""},
                        {"user", "", "CONNECT tunnel failed, response 407"},
                        {"", "", "CONNECT tunnel failed, response 407"},
                        {"user", "wrong", "CONNECT tunnel failed, response 401"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    // The target takes the TLS handshake and hangs up: what matters is whether the tunnel reached
    // it.
    RawServer target([](int fd, const std::atomic<bool>& stopping) {
      testing::ReadRequestHead(fd, stopping, 500ms);
    });
    CaptureLog log;
    auto client = Client(Through(tinyproxy.Address(), c.user, c.password));
    const std::string path = dir_ / "tunnelled.zip";
    Error err = client.Download(
        "https://127.0.0.1:" + std::to_string(target.port()) + "/package.zip", path);
    ASSERT_FALSE(err.ok());
    if (c.refusal.empty()) {
      EXPECT_EQ(err.message().find("CONNECT tunnel failed"), std::string::npos) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
    }
    EXPECT_EQ(target.accepted(), c.refusal.empty() ? 1 : 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    for (const auto& line : log.messages())
      EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(err.message().find(password), std::string::npos);
  }
  // tinyproxy's log is its own process's to write, on its own schedule.
  const testing::Awaited logged = testing::WaitForText(
      [&tinyproxy] { return tinyproxy.Log(); },
      [](const std::string& text) { return text.find("CONNECT 127.0.0.1:") != std::string::npos; },
      10s);
  EXPECT_TRUE(logged.held) << logged.text;

  // A plain request through the proxy carries no credentials until tinyproxy asks with 407; then
  // they go in the scheme it asks for, and only the right ones pass.
  LocalHttpServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  auto got = Client(Through(tinyproxy.Address(), "user", password)).Get(server.Url("/file"));
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_EQ(got.value.body, "direct");
  EXPECT_EQ(server.paths().size(), 1u);
  got = Client(Through(tinyproxy.Address(), "user", "wrong")).Get(server.Url("/file"));
  ASSERT_TRUE(got.ok()) << got.err.ToString();
  EXPECT_NE(got.value.status, 200);
  EXPECT_EQ(server.paths().size(), 1u);
#endif
}

// A proxy that asks plain requests for Basic credentials with 407 and tunnels nothing.
class ChallengingProxy {
 public:
  ChallengingProxy()
      : server_([this](int fd, const std::atomic<bool>& stopping) {
          // One connection may carry the request and, after the challenge, its retry.
          for (int i = 0; i < 2; ++i) {
            const std::string head = testing::ReadRequestHead(fd, stopping);
            if (head.empty()) return;
            {
              std::lock_guard lock(mu_);
              heads_.push_back(head);
            }
            if (head.starts_with("CONNECT ") || !ContainsNoCase(head, "\r\nproxy-authorization:")) {
              testing::SendAll(fd,
                               "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Basic realm=\"lxu\"\r\n"
                               "Content-Length: 6\r\n\r\ndenied");
              continue;
            }
            testing::SendAll(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
            return;
          }
        }) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  RawServer server_;
};

TEST_F(HttpTest, ProxyChallengeIsAnsweredOnlyWhenTheProxyAsks) {
  struct Case {
    std::string user;
    std::string password;
    // The retry after the challenge carries these credentials; none: the 407 is the answer.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"user", "pass", "Proxy-Authorization: Basic dXNlcjpwYXNz"},
      {"user", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    ChallengingProxy proxy;
    CaptureLog log;
    auto got = Client(Through(proxy.Address(), c.user, c.password))
                   .Get("http://127.0.0.1:4433/manifest");
    ASSERT_TRUE(got.ok()) << got.err.ToString();
    const auto heads = proxy.heads();
    ASSERT_FALSE(heads.empty());
    // Never unasked on a plain request.
    EXPECT_FALSE(ContainsNoCase(heads[0], "proxy-authorization")) << heads[0];
    if (c.answer) {
      ASSERT_EQ(heads.size(), 2u);
      EXPECT_NE(heads[1].find("\r\n" + *c.answer + "\r\n"), std::string::npos) << heads[1];
      EXPECT_EQ(got.value.status, 200);
      EXPECT_EQ(got.value.body, "proxied");
    } else {
      EXPECT_EQ(heads.size(), 1u);
      EXPECT_EQ(got.value.status, 407);
      EXPECT_EQ(got.value.body, "denied");
    }
    for (const auto& line : log.messages()) EXPECT_EQ(line.find("pass"), std::string::npos) << line;
  }
}

TEST_F(HttpTest, EveryRequestNamesTheUpdaterItsVersionSystemAndArchitecture) {
  EXPECT_EQ(HttpUserAgentFor("1.2.3", "windows", "x86"), "LxUpdater/1.2.3 (windows; x86)");
  EXPECT_EQ(HttpUserAgentFor("2.0.0", "linux", "x86_64"), "LxUpdater/2.0.0 (linux; x86_64)");
#if defined(_WIN32) && defined(_WIN64)
  const std::string platform = "(windows; x86_64)";
#elif defined(_WIN32)
  const std::string platform = "(windows; x86)";
#else
  const std::string platform = "(linux; x86_64)";
#endif
  EXPECT_EQ(HttpUserAgent(), std::string("LxUpdater/") + LXU_PROJECT_VERSION + " " + platform);

  std::mutex mu;
  std::vector<std::string> agents;
  LocalHttpServer server([&](httplib::Server& s) {
    s.Get("/.*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      agents.push_back(req.get_header_value("User-Agent"));
      res.set_content("x", "text/plain");
    });
  });
  auto client = Client();
  ASSERT_TRUE(client.Get(server.Url("/query")).ok());
  ASSERT_TRUE(client.Download(server.Url("/package.zip"), dir_ / "package.zip").ok());
  RangedDownload ranged;
  ranged.place = [](const DownloadHead&) { return Result<std::int64_t>{0, {}}; };
  ASSERT_TRUE(client.DownloadRange(server.Url("/delta.zst"), dir_ / "delta.zst", ranged).err.ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(agents, std::vector<std::string>(3, HttpUserAgent()));
}

TEST_F(HttpTest, UnusableCaFileMakesNoClient) {
  testing::WriteFile(dir_ / "not-pem.txt", "just text\n");
  testing::WriteFile(dir_ / "empty.pem", "");
  testing::WriteFile(dir_ / "broken.pem",
                     "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {dir_ / "missing.pem", "cannot be read"},
      {dir_.str(), "cannot be read"},
      {dir_ / "not-pem.txt", "holds no PEM certificate"},
      {dir_ / "empty.pem", "holds no PEM certificate"},
      {dir_ / "broken.pem", "holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpLimits limits = kShortLimits;
    limits.tls.ca_file = c.path;
    auto client = NewHttpClient({}, limits);
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.err.message().find("[" + c.path + "]"), std::string::npos)
        << client.err.message();
    EXPECT_NE(client.err.message().find(c.says), std::string::npos) << client.err.message();
    // Not a client that would go out unverified: none at all.
    EXPECT_FALSE(client.value.Get("http://127.0.0.1:1/").ok());
  }
}

TEST_F(HttpTest, AnEmptyClientFails) {
  http_wrapper empty;
  EXPECT_FALSE(empty.Get("http://127.0.0.1:1/").ok());
  const std::string path = dir_ / "never.zip";
  EXPECT_FALSE(empty.Download("http://127.0.0.1:1/", path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace lxu
