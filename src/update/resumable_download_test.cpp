#include "update/resumable_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "update/resumable_download_for_test.h"
#include "update/update_download.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::RawServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::size_t kSize = 1024 * 1024;
constexpr std::int64_t kRefetchAllowed = 64 * 1024;

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

ExpectedContent ExpectedOf(const std::string& body) {
  return {static_cast<std::int64_t>(body.size()), hash_wrapper::GetStringMd5(body),
          hash_wrapper::GetStringSha256(body)};
}

// The value of header `name` in a request head ("" when absent), matched without regard to case.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string key = "\r\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  std::size_t start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A file server on loopback whose answers to byte ranges the test chooses, that can cut a response
// short at a chosen byte of the file, and that counts the body bytes it sent.
class RangeServer {
 public:
  enum class Ranges {
    kHonour,         // 206 from the asked byte, 416 past the end, If-Range honoured (else 200)
    kIgnore,         // always 200 with the whole file
    kEarlier,        // 206 from 10000 bytes before the asked byte
    kIgnoreIfRange,  // 206 from the asked byte whatever If-Range says
  };
  static constexpr std::int64_t kEarlierBy = 10000;

  struct Request {
    std::int64_t from = -1;  // -1: no Range header
    std::string if_range;
    int status = 0;
  };

  RangeServer()
      : server_([this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); }) {}

  std::string Url(const std::string& path = "/package.zip") const { return server_.Url(path); }

  void Set(std::string body, std::string etag, Ranges ranges) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    etag_ = std::move(etag);
    ranges_ = ranges;
  }
  // The next `responses` responses stop after `bytes` bytes of their body (and the connection
  // closes).
  void CutAfter(std::int64_t bytes, int responses = 1) {
    std::lock_guard lock(mu_);
    cut_after_ = bytes;
    cuts_left_ = responses;
  }
  // The next response declares one byte more than it sends: a transfer cut right at the end.
  void DeclareOneMore() {
    std::lock_guard lock(mu_);
    declare_one_more_ = true;
  }
  // Extra bytes sent after the file in whole (200) answers.
  void AppendTail(std::size_t bytes) {
    std::lock_guard lock(mu_);
    tail_ = bytes;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counted after each answer's last write, which the client may have read already: read once
  // every connection's handler has returned.
  std::int64_t body_bytes_sent() const {
    EXPECT_TRUE(server_.WaitUntilHandled()) << "a connection is still being answered";
    return sent_.load();
  }

 private:
  void Serve(int fd, const std::atomic<bool>& stopping) {
    const std::string head = testing::ReadRequestHead(fd, stopping);
    if (head.empty()) return;
    Request request;
    const std::string range = HeaderValue(head, "Range");
    if (range.starts_with("bytes=") && range.ends_with("-")) {
      request.from = std::stoll(range.substr(6, range.size() - 7));
    }
    request.if_range = HeaderValue(head, "If-Range");

    std::string answer;
    std::string body;
    std::int64_t first = 0;
    {
      std::lock_guard lock(mu_);
      const auto size = static_cast<std::int64_t>(body_.size());
      std::string status = "200 OK";
      std::string extra;
      bool whole = true;
      if (request.from >= 0 && ranges_ != Ranges::kIgnore &&
          !(ranges_ == Ranges::kHonour && !request.if_range.empty() && request.if_range != etag_)) {
        if (request.from >= size) {
          request.status = 416;
          status = "416 Range Not Satisfiable";
          extra = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
          whole = false;
          body.clear();
        } else {
          first = ranges_ == Ranges::kEarlier ? std::max<std::int64_t>(0, request.from - kEarlierBy)
                                              : request.from;
          request.status = 206;
          status = "206 Partial Content";
          extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(size - 1) +
                  "/" + std::to_string(size) + "\r\n";
          body = body_.substr(static_cast<std::size_t>(first));
          whole = false;
        }
      }
      if (whole) {
        request.status = 200;
        body = body_ + std::string(tail_, 't');
      }
      std::size_t declared = body.size();
      if (declare_one_more_) {
        ++declared;
        declare_one_more_ = false;
      }
      if (cuts_left_ > 0 && request.status != 416) {
        --cuts_left_;
        if (cut_after_ < static_cast<std::int64_t>(body.size()))
          body.resize(static_cast<std::size_t>(cut_after_));
      }
      answer = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(declared) +
               "\r\nETag: " + etag_ + "\r\nAccept-Ranges: bytes\r\n" + extra +
               "Connection: close\r\n\r\n";
      requests_.push_back(request);
    }
    testing::SendAll(fd, answer);
    testing::SendAll(fd, body);
    sent_ += static_cast<std::int64_t>(body.size());
  }

  mutable std::mutex mu_;
  std::string body_;
  std::string etag_;
  Ranges ranges_ = Ranges::kHonour;
  std::int64_t cut_after_ = 0;
  int cuts_left_ = 0;
  bool declare_one_more_ = false;
  std::size_t tail_ = 0;
  std::vector<Request> requests_;
  std::atomic<std::int64_t> sent_{0};
  RawServer server_;  // last: stops before the state goes
};

class Resume : public ::testing::Test {
 protected:
  Resume() : content_(Noise(kSize, 1)), expected_(ExpectedOf(content_)) {
    server_.Set(content_, "\"v1\"", RangeServer::Ranges::kHonour);
  }

  Error Fetch(int attempts = 3) { return Fetch(server_.Url(), expected_, attempts); }
  Error Fetch(const std::string& url, const ExpectedContent& expected, int attempts = 3) {
    Result<http_wrapper> client = NewHttpClient(HttpProxy{}, HttpLimits{});
    EXPECT_TRUE(client.ok());
    return DownloadResumable(client.value, url, path_, expected,
                             ResumeOptions{attempts, std::chrono::milliseconds(1)});
  }

  std::string Part() const { return path_ + ".part"; }
  std::string Record() const { return path_ + ".part.json"; }
  // The file is in place whole and nothing else of the download is left.
  void ExpectDone(const std::string& content) {
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_TRUE(ReadFile(path_) == content);
    EXPECT_FALSE(fs::exists(Part()));
    EXPECT_FALSE(fs::exists(Record()));
  }
  void ExpectNothingLeft() {
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(Part()));
    EXPECT_FALSE(fs::exists(Record()));
  }
  std::int64_t FetchedTwice() const {
    return server_.body_bytes_sent() - static_cast<std::int64_t>(kSize);
  }

  TempDir dir_;
  const std::string path_ = dir_ / "staging/app/package.zip";
  const std::string content_;
  const ExpectedContent expected_;
  RangeServer server_;
};

TEST_F(Resume, CutAtHalfIsContinuedWhereItStopped) {
  struct Case {
    std::string name;
    // Requests the first call may make: with one, the process ends with the part on disk and a
    // later call (a new process, a new client) continues it.
    int first_call_attempts;
  };
  for (const Case& c : {Case{"in the same call", 3}, Case{"by a later call", 1}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    RangeServer server;
    server.Set(content_, "\"v1\"", RangeServer::Ranges::kHonour);
    server.CutAfter(kSize / 2);
    Error first = Fetch(server.Url(), expected_, c.first_call_attempts);
    if (c.first_call_attempts == 1) {
      ASSERT_FALSE(first.ok());
      EXPECT_FALSE(IsContentRejected(first));
      ASSERT_TRUE(fs::exists(Part()));
      EXPECT_EQ(fs::file_size(Part()), kSize / 2);
      EXPECT_TRUE(fs::exists(Record()));
      EXPECT_FALSE(fs::exists(path_));
      first = Fetch(server.Url(), expected_, 1);
    }
    ASSERT_TRUE(first.ok()) << first.ToString();
    ExpectDone(content_);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].from, -1);
    EXPECT_EQ(requests[1].from, static_cast<std::int64_t>(kSize / 2));
    EXPECT_EQ(requests[1].if_range, "\"v1\"");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_LE(server.body_bytes_sent() - static_cast<std::int64_t>(kSize), kRefetchAllowed);
  }
}

TEST_F(Resume, RetriesInOneCallAreBounded) {
  // A server that cuts every answer after 100 KiB: three requests, then the call gives up with the
  // part kept for later.
  server_.CutAfter(100 * 1024, 100);
  CaptureLog log;
  const Error err = Fetch(3);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(server_.requests().size(), 3u);
  ASSERT_TRUE(fs::exists(Part()));
  EXPECT_EQ(fs::file_size(Part()), 300u * 1024);
  EXPECT_TRUE(fs::exists(Record()));
  int warned = 0;
  for (const auto& m : log.messages()) warned += m.starts_with("download of [") ? 1 : 0;
  EXPECT_EQ(warned, 2) << ::testing::PrintToString(log.messages());
}

TEST_F(Resume, ServerIgnoringRangesStartsOverFromZero) {
  server_.Set(content_, "\"v1\"", RangeServer::Ranges::kIgnore);
  server_.CutAfter(kSize / 2);
  const Error err = Fetch();
  ASSERT_TRUE(err.ok()) << err.ToString();
  ExpectDone(content_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].from, static_cast<std::int64_t>(kSize / 2));
  EXPECT_EQ(requests[1].status, 200);
  // The whole file came again: nothing was appended to the half already there.
  EXPECT_EQ(server_.body_bytes_sent(), static_cast<std::int64_t>(kSize / 2 + kSize));
}

TEST_F(Resume, RangeStartingEarlierIsWrittenFromItsStart) {
  server_.Set(content_, "\"v1\"", RangeServer::Ranges::kEarlier);
  server_.CutAfter(kSize / 2);
  const Error err = Fetch();
  ASSERT_TRUE(err.ok()) << err.ToString();
  ExpectDone(content_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(FetchedTwice(), RangeServer::kEarlierBy);
}

TEST_F(Resume, UnsatisfiableRangeOnACompletePartGoesToVerification) {
  struct Case {
    std::string name;
    std::string served_first;  // what the cut transfer left in the part: every byte
    bool accepted;
  };
  std::string flipped = content_;
  flipped[kSize / 3] = static_cast<char>(flipped[kSize / 3] ^ 0x20);
  for (const Case& c : {Case{"the right bytes", content_, true}, Case{"a flipped bit", flipped, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    RangeServer server;
    server.Set(c.served_first, "\"v1\"", RangeServer::Ranges::kHonour);
    server.DeclareOneMore();
    ASSERT_FALSE(Fetch(server.Url(), expected_, 1).ok());
    ASSERT_TRUE(fs::exists(Part()));
    ASSERT_EQ(fs::file_size(Part()), kSize);
    const std::int64_t sent_before = server.body_bytes_sent();

    CaptureLog log;
    const Error err = Fetch(server.Url(), expected_, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].from, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(requests[1].status, 416);
    EXPECT_EQ(server.body_bytes_sent(), sent_before);  // nothing fetched again
    if (c.accepted) {
      ASSERT_TRUE(err.ok()) << err.ToString();
      ExpectDone(content_);
    } else {
      EXPECT_TRUE(IsContentRejected(err)) << err.ToString();
      ExpectNothingLeft();
    }
    EXPECT_TRUE(log.Contains("verify file [" + path_ + "] exist, result is [true]"))
        << ::testing::PrintToString(log.messages());
  }
}

TEST_F(Resume, ChangedEntityTagStartsOver) {
  struct Case {
    std::string name;
    RangeServer::Ranges ranges;
    std::size_t requests;
    // The Warn record of the restart.
    std::function<std::string(const std::string& url, const std::string& part)> dropped;
  };
  // The bytes cut off were of another version of the file (tag "v0"); the server now has the
  // expected one under "v1". Appending to the old half would fail the digests.
  const std::string old_version = Noise(kSize, 2);
  const auto honoured = [](const std::string& url, const std::string& part) {
    return "the server answered [200] to a range request for [" + url + "]: the part file [" +
           part + "] of [" + std::to_string(kSize / 2) + "] bytes is dropped, fetching it whole.";
  };
  const auto ignored = [](const std::string& url, const std::string& part) {
    return "the server answered [206] to a range request for [" + url +
           "] (its entity tag changed from \"v0\" to \"v1\"): the part file [" + part +
           "] is dropped, fetching it whole.";
  };
  for (const Case& c : {Case{"If-Range honoured: 200", RangeServer::Ranges::kHonour, 2, honoured},
                        Case{"If-Range ignored: 206 with the new tag",
                             RangeServer::Ranges::kIgnoreIfRange, 3, ignored}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    RangeServer server;
    server.Set(old_version, "\"v0\"", c.ranges);
    server.CutAfter(kSize / 2);
    ASSERT_FALSE(Fetch(server.Url(), expected_, 1).ok());
    ASSERT_TRUE(fs::exists(Part()));
    server.Set(content_, "\"v1\"", c.ranges);
    CaptureLog log;
    const Error err = Fetch(server.Url(), expected_, 1);
    ASSERT_TRUE(err.ok()) << err.ToString();
    ExpectDone(content_);
    // The restart is said, with the part it dropped.
    EXPECT_TRUE(log.Contains(c.dropped(server.Url(), Part()))) << ::testing::PrintToString(log.messages());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[1].from, static_cast<std::int64_t>(kSize / 2));
    EXPECT_EQ(requests[1].if_range, "\"v0\"");
    EXPECT_EQ(requests.back().status, 200);
  }
}

TEST_F(Resume, PartOfAnotherDownloadIsDeletedAndFetchedFromZero) {
  struct Case {
    std::string name;
    // Changes the first call's URL or expected content, or the files it left.
    std::function<void(const RangeServer& server, std::string& url, ExpectedContent& expected)>
        first;
    std::function<void()> after_first;
  };
  using Server = const RangeServer&;
  const auto md5 = [](Server, std::string&, ExpectedContent& e) { e.md5 = hash_wrapper::GetStringMd5("x"); };
  const auto sha = [](Server, std::string&, ExpectedContent& e) {
    e.sha256 = hash_wrapper::GetStringSha256("x");
  };
  const auto size = [](Server, std::string&, ExpectedContent& e) { e.size += 1; };
  const auto url = [](Server server, std::string& u, ExpectedContent&) { u = server.Url("/older.zip"); };
  const auto none = [](Server, std::string&, ExpectedContent&) {};
  const std::vector<Case> cases = {
      {"another MD5", md5, {}},
      {"another SHA-256", sha, {}},
      {"another size", size, {}},
      {"another URL", url, {}},
      {"no record", none, [this] { fs::remove(Record()); }},
      {"a record that is not JSON", none, [this] { WriteFile(Record(), "{\"url\":"); }},
      {"a part longer than the file", none,
       [this] { WriteFile(Part(), ReadFile(Part()) + std::string(kSize, 'p')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "staging");
    RangeServer server;
    server.Set(content_, "\"v1\"", RangeServer::Ranges::kHonour);
    server.CutAfter(kSize / 2);
    std::string first_url = server.Url();
    ExpectedContent first_expected = expected_;
    c.first(server, first_url, first_expected);
    ASSERT_FALSE(Fetch(first_url, first_expected, 1).ok());
    ASSERT_TRUE(fs::exists(Part()));
    if (c.after_first) c.after_first();

    CaptureLog log;
    const Error err = Fetch(server.Url(), expected_, 1);
    ASSERT_TRUE(err.ok()) << err.ToString();
    ExpectDone(content_);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].from, -1);  // no range asked
    EXPECT_TRUE(log.Contains("the part file [" + Part() +
                             "] does not match its download, fetching it again."))
        << ::testing::PrintToString(log.messages());
  }
}

// The part that tests against servers which cannot cut a transfer leave by hand is one a call
// continues, as it continues its own.
TEST_F(Resume, PartLeftForTestsIsContinuedLikeAPartOfItsOwn) {
  fs::create_directories(dir_ / "staging/app");
  testing::LeaveCutPart(path_, server_.Url(), expected_, content_.substr(0, kSize / 4), "\"v1\"");
  const Error err = Fetch(1);
  ASSERT_TRUE(err.ok()) << err.ToString();
  ExpectDone(content_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].from, static_cast<std::int64_t>(kSize / 4));
  EXPECT_EQ(requests[0].if_range, "\"v1\"");
}

TEST_F(Resume, NothingIsWrittenPastTheDeclaredSize) {
  server_.AppendTail(64 * 1024);
  const Error err = Fetch();
  EXPECT_EQ(err.message(), kExceedsDeclaredSize);
  ExpectNothingLeft();
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The package passes fetch through a part: a package cut at half is continued in the same cycle
// and proven, and the server sends little more than the package once.
TEST_F(Resume, PackagePassesContinueACutPackage) {
  server_.CutAfter(kSize / 2);
  UpdateFile file;
  file.Name = "package.bin";
  file.Path = "app";
  file.ZipName = "package.zip";
  file.ZipUrl = server_.Url();
  file.ZipSize = static_cast<std::intptr_t>(kSize);
  file.ZipMd5 = expected_.md5;
  file.ZipSha256 = expected_.sha256;
  std::vector<size_t> proven;
  CaptureLog log;
  EXPECT_TRUE(downloadUpdateFiles(dir_ / "staging", {file}, ProxyConfig{}, HttpLimits{},
                                  [&](size_t index) { proven.push_back(index); },
                                  ResumeOptions{1, std::chrono::milliseconds(1)}));
  EXPECT_EQ(proven, std::vector<size_t>{0});
  ExpectDone(content_);
  EXPECT_LE(FetchedTwice(), kRefetchAllowed);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].from, static_cast<std::int64_t>(kSize / 2));
  // The cut fails the first pass; the second continues the part.
  EXPECT_TRUE(log.Contains("trying to download for the 2th time start"));
  EXPECT_TRUE(log.Contains("verify file is completed."));
}

}  // namespace
}  // namespace lxu
