// Update cycles that meet trouble on the way to the packages: a staging folder on a small file
// system that fills up, servers that send too much, too little, the wrong bytes or nothing at all.
// Whatever happens, the live files stay as they were and the next cycle runs.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/capture_log.h"
#include "support/package_server.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "support/zip_builder.h"
#include "update/common/file_system_for_test.h"
#include "update/update.h"
#include "utils/hash_wrapper.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CaptureLog;
using testing::FileEntry;
using testing::PackageServer;
using testing::RawServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kOffered[] = "1.0.0.2";
constexpr char kInstalled[] = "1.0.0.1";
constexpr std::size_t kMiB = std::size_t{1} << 20;

// A host that reports the installed version; the cycles here run without a host to ask
// (Startup is empty), so nothing else is ever called.
class VersionOnlyHost : public HostCalls {
 public:
  VersionOnlyHost()
      : HostCalls([]() -> Result<std::unique_ptr<Communication>> { return {nullptr, Error("no host")}; }) {}
  Result<std::string> getVersion() override { return {kInstalled, Error()}; }
  void progress(const ProgressRequest&) override {}
  void completed() override {}
};

// A tmpfs mounted on `dir` for one test, unmounted on destruction. Windows has none: there it is
// never mounted.
#ifndef _WIN32
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Gives the file system a new size, keeping its content.
  bool Resize(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0755";
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};
#else
class Tmpfs {
 public:
  Tmpfs(const std::string&, const std::string&) {}
  bool mounted() const { return false; }
  std::string error() const { return "tmpfs is a Linux file system"; }
  bool Resize(const std::string&) { return false; }
};
#endif

// Bytes that do not compress, so that a package is as large as its content.
std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Sends until everything is gone, the peer stops taking it for 5 seconds, or the server stops.
// Returns the bytes handed to the socket.
#ifdef _WIN32
std::size_t SendCounted(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  const auto s = static_cast<SOCKET>(fd);
  // Non-blocking, so that no send waits past the poll.
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return 0;
  std::size_t sent = 0;
  while (sent < data.size() && !stopping.load()) {
    WSAPOLLFD p{s, POLLWRNORM, 0};
    const int ready = ::WSAPoll(&p, 1, 5000);
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) break;
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, kMiB));
    const int n = ::send(s, data.data() + sent, chunk, 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}
#else
std::size_t SendCounted(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  std::size_t sent = 0;
  while (sent < data.size() && !stopping.load()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 5000);
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) break;
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}
#endif

class Faults : public ::testing::Test {
 protected:
  Faults() {
    fs::create_directories(root_ + "/current");
    fs::create_directories(appdata_ + "/Prod");
    settings_.ExecuteDir = root_;
    settings_.Product = "Prod";
    settings_.UpdateUrl = server_.Url("/update");
    settings_.Startup = "";  // no host: a cycle that gets its packages replaces the files
  }
  ~Faults() override { engine_.reset(); }

  UpdateEngine& Engine() {
    if (!engine_) {
      EngineOptions options;
      options.tempBase = temp_;
      options.appData = AppDataFolder(appdata_);
      options.barrier = &barrier_;
      options.httpLimits.connect_timeout = 2s;
      options.httpLimits.stall_timeout = stall_;
      if (keys_) options.releaseKeys = *keys_;
      options.signatureDeadline = signature_deadline_;
      engine_ = std::make_unique<UpdateEngine>(settings_, host_, options);
    }
    return *engine_;
  }

  void ServeManifest(const std::vector<UpdateFile>& files) {
    UpdateInfo info;
    info.ProductName = "Prod";
    info.Version = kOffered;
    info.Files = files;
    server_.Serve("/update", Serialize(info).value);
  }

  // Every file below the live folder with its bytes.
  std::map<std::string, std::string> LiveFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/current")) {
      if (entry.is_regular_file()) out[entry.path().string()] = ReadFile(entry.path().string());
    }
    return out;
  }

  // The regular files left in the staging folder, except the part of a cut transfer and its
  // record, which stay to be continued.
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(staging_, ec)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(staging_)) {
      const std::string name = entry.path().string();
      if (name.ends_with(".zip.part") || name.ends_with(".zip.part.json")) continue;
      if (entry.is_regular_file()) out.push_back(name);
    }
    return out;
  }

  // The three counted passes that end in failure, as the cycle logs them.
  static void ExpectThreeFailedPasses(const CaptureLog& log) {
    std::vector<std::string> passes;
    for (const auto& m : log.messages()) {
      if (m.starts_with("trying to download for the ") || m == "trying to download break." ||
          m == "remote file download fail." || m == "update execute end...") {
        passes.push_back(m);
      }
    }
    EXPECT_EQ(passes, (std::vector<std::string>{
                          "trying to download for the 1th time start", "trying to download for the 1th time completed.",
                          "trying to download for the 2th time start", "trying to download for the 2th time completed.",
                          "trying to download for the 3th time start", "trying to download for the 3th time completed.",
                          "trying to download break.", "remote file download fail.", "update execute end..."}));
  }

  // The live file a.dll ("old a") and the manifest entry that replaces it with `content`, whose
  // package is served by the package server and, unless `url` is empty, fetched from `url`.
  UpdateFile OfferA(const std::string& content, const std::string& url = "") {
    WriteFile(root_ + "/current/a.dll", "old a");
    WriteFile(root_ + "/current/keep.dll", "kept as it is");
    UpdateFile file = server_.AddFile(kOffered, "1.0.0.2", "a.dll", content);
    if (!url.empty()) file.ZipUrl = url;
    ServeManifest({file});
    return file;
  }

  void ExpectNothingReplaced(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(LiveFiles(), before);
    EXPECT_FALSE(fs::exists(root_ + "/current/a.dll.temp"));
    EXPECT_EQ(StagedFiles(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(appdata_ + "/Prod/replace.json"));
    EXPECT_FALSE(Engine().updateInProgress());
  }

  // A cycle that finds the package served properly replaces a.dll.
  void ExpectNextCycleReplaces(const std::string& content) {
    CaptureLog log;
    Engine().doUpdate();
    EXPECT_TRUE(log.Contains("trying to download for the 1th time completed.")) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(log.Contains("remote file download fail."));
    EXPECT_EQ(ReadFile(root_ + "/current/a.dll"), content);
    EXPECT_EQ(ReadFile(root_ + "/current/keep.dll"), "kept as it is");
    EXPECT_FALSE(fs::exists(staging_));  // removed after the successful run
    EXPECT_EQ(log.messages().back(), "update execute end...");
  }

  TempDir dir_;
  std::string root_ = dir_ / "app";
  std::string temp_ = dir_ / "tmp";
  std::string staging_ = dir_ / "tmp/LxUpdateTemp";
  std::string appdata_ = dir_ / "appdata";
  std::chrono::seconds stall_ = 1s;
  // The release keys when a test sets them; otherwise the build's own.
  std::optional<std::vector<ReleaseKey>> keys_;
  std::chrono::milliseconds signature_deadline_ = 30s;
  testing::ScopedUmask umask_{022};
  PackageServer server_;
  VersionOnlyHost host_;
  Settings settings_;
  ExitBarrier barrier_;
  std::unique_ptr<UpdateEngine> engine_;
};

TEST_F(Faults, StagingFileSystemFillsUpDuringTheDownload) {
  Tmpfs small(temp_, "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << ")";
  // A package of 2 MiB that does not compress, for a staging folder of 1 MiB.
  const std::string content = Noise(2 * kMiB, 7);
  WriteFile(root_ + "/current/a.dll", "old a");
  WriteFile(root_ + "/current/keep.dll", "kept as it is");
  const UpdateFile file =
      server_.AddPackage(kOffered, "1.0.0.2", "a.dll", content, {FileEntry("a.dll", content, false)}, "a.dll.zip");
  ASSERT_GT(file.ZipSize, static_cast<std::intptr_t>(kMiB));
  ServeManifest({file});
  const auto before = LiveFiles();

  {
    CaptureLog log;
    Engine().doUpdate();
    ExpectThreeFailedPasses(log);
    int write_errors = 0;
    for (const auto& line : log.lines()) {
      if (line.level == Level::kError && line.msg.starts_with("download file error: ") &&
          line.msg.find("No space left on device") != std::string::npos) {
        ++write_errors;
      }
    }
    EXPECT_EQ(write_errors, 3) << ::testing::PrintToString(log.messages());
  }
  ExpectNothingReplaced(before);

  // Space is back: the next cycle fetches the package and puts it in place.
  ASSERT_TRUE(small.Resize("16m")) << std::strerror(errno);
  ExpectNextCycleReplaces(content);
}

TEST_F(Faults, FillerTakesTheSpaceThenIsDeleted) {
  Tmpfs small(temp_, "4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.error() << ")";
  const std::string content = Noise(2 * kMiB, 8);
  WriteFile(root_ + "/current/a.dll", "old a");
  WriteFile(root_ + "/current/keep.dll", "kept as it is");
  const UpdateFile file =
      server_.AddPackage(kOffered, "1.0.0.2", "a.dll", content, {FileEntry("a.dll", content, false)}, "a.dll.zip");
  ServeManifest({file});
  // Another program's file leaves less than the package needs.
  const std::string filler = temp_ + "/filler";
  WriteFile(filler, std::string(3 * kMiB, 'f'));
  ASSERT_EQ(fs::file_size(filler), 3 * kMiB);
  const auto before = LiveFiles();

  {
    CaptureLog log;
    Engine().doUpdate();
    ExpectThreeFailedPasses(log);
  }
  ExpectNothingReplaced(before);

  fs::remove(filler);
  ExpectNextCycleReplaces(content);
}

TEST_F(Faults, BodyFarLargerThanDeclaredIsCutShort) {
  constexpr std::size_t kServed = 64 * kMiB;
  const std::string flood(kServed, 'x');
  std::atomic<std::size_t> most_sent{0};
  std::atomic<int> requests{0};
  RawServer flooding([&](int fd, const std::atomic<bool>& stopping) {
    if (testing::ReadRequestHead(fd, stopping).empty()) return;
    ++requests;
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
    const std::size_t sent = SendCounted(fd, flood, stopping);
    std::size_t seen = most_sent.load();
    while (sent > seen && !most_sent.compare_exchange_weak(seen, sent)) {
    }
  });
  const std::string content = Noise(2 * kMiB, 9);
  WriteFile(root_ + "/current/a.dll", "old a");
  WriteFile(root_ + "/current/keep.dll", "kept as it is");
  UpdateFile file =
      server_.AddPackage(kOffered, "1.0.0.2", "a.dll", content, {FileEntry("a.dll", content, false)}, "a.dll.zip");
  file.ZipUrl = flooding.Url("/packages/a.dll.zip");
  ServeManifest({file});
  const auto before = LiveFiles();

  CaptureLog log;
  const auto start = Clock::now();
  Engine().doUpdate();
  EXPECT_LT(Clock::now() - start, 20s);
  ExpectThreeFailedPasses(log);
  int cut = 0;
  for (const auto& line : log.lines()) {
    cut += line == testing::LogLine{Level::kError, "download file error: download exceeds the declared size"} ? 1 : 0;
  }
  EXPECT_EQ(cut, 3) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(requests.load(), 3);
  // The client hung up near the declared size: what the server got rid of is that plus what the
  // loopback socket buffers hold, far from the whole flood.
  EXPECT_LT(most_sent.load(), kServed / 2);
  ExpectNothingReplaced(before);
}

TEST_F(Faults, SilentPackageServerEndsTheCycleWithinTheStallLimit) {
  std::atomic<int> requests{0};
  RawServer silent([&](int fd, const std::atomic<bool>& stopping) {
    if (testing::ReadRequestHead(fd, stopping).empty()) return;
    ++requests;
    testing::WaitForStop(stopping, 30s);
  });
  OfferA("new a", silent.Url("/packages/a.dll.zip"));
  const auto before = LiveFiles();

  CaptureLog log;
  const auto start = Clock::now();
  Engine().doUpdate();
  const auto took = Clock::now() - start;
  // Three passes, each given up after the stall limit of one second.
  EXPECT_LT(took, 3 * stall_ + 5s);
  EXPECT_GE(took, 3 * stall_ - 500ms);
  ExpectThreeFailedPasses(log);
  EXPECT_EQ(requests.load(), 3);
  ExpectNothingReplaced(before);

  // The next cycle runs, and with the package served it replaces the file.
  UpdateFile good = server_.AddFile(kOffered, "1.0.0.2", "a.dll", "new a");
  ServeManifest({good});
  ExpectNextCycleReplaces("new a");
}

TEST_F(Faults, SilentUpdateServerEndsTheCycleWithinTheStallLimit) {
  std::atomic<int> requests{0};
  RawServer silent([&](int fd, const std::atomic<bool>& stopping) {
    if (testing::ReadRequestHead(fd, stopping).empty()) return;
    ++requests;
    testing::WaitForStop(stopping, 30s);
  });
  settings_.UpdateUrl = silent.Url("/update");
  const auto before = LiveFiles();

  // The query is given up after the engine's stall limit, and the next cycle asks again.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    CaptureLog log;
    const auto start = Clock::now();
    Engine().doUpdate();
    EXPECT_LT(Clock::now() - start, stall_ + 5s);
    EXPECT_EQ(requests.load(), cycle);
    EXPECT_TRUE(log.Contains("update execute end...")) << ::testing::PrintToString(log.messages());
  }
  ExpectNothingReplaced(before);
}

TEST_F(Faults, DrippingPackageServerEndsTheCycleWithinTheStallLimit) {
  struct Case {
    std::string name;
    std::chrono::milliseconds interval;
    // The cycle's three passes end within this.
    std::chrono::milliseconds bound;
  };
  // A transfer is given up once it stays below 1 KiB a second for the stall limit. The transfer
  // rate is measured over a window of a few seconds, so a pass may run a few seconds past the limit;
  // the bound is still far below the minute a client that never gives up would spend on the drip
  // (three passes of 20 seconds).
  const std::vector<Case> cases = {
      {"a byte every two seconds", 2000ms, 3 * (stall_ + 5s)},
      {"a byte a second", 1000ms, 3 * (stall_ + 5s)},
      {"a hundred bytes a second", 10ms, 3 * (stall_ + 5s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove_all(root_);
    fs::remove_all(temp_);
    fs::create_directories(root_ + "/current");
    // The body's declared length would take hours to reach; the server stops dripping after
    // 20 seconds, so that a client that waits on costs this test seconds, not hours.
    std::atomic<int> requests{0};
    RawServer dripping([&](int fd, const std::atomic<bool>& stopping) {
      if (testing::ReadRequestHead(fd, stopping).empty()) return;
      ++requests;
      testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n");
      const auto give_up = Clock::now() + 20s;
      while (!stopping.load() && Clock::now() < give_up) {
        if (testing::SendSome(fd, "x") != 1) return;
        testing::WaitForStop(stopping, c.interval);
      }
    });
    // A package larger than the drip delivers in 20 seconds, so its declared size never cuts the
    // transfer short.
    const std::string content = Noise(64 * 1024, 10);
    OfferA(content, dripping.Url("/packages/a.dll.zip"));
    const auto before = LiveFiles();

    CaptureLog log;
    const auto start = Clock::now();
    Engine().doUpdate();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, c.bound) << ::testing::PrintToString(log.messages());
    ExpectThreeFailedPasses(log);
    int stalled = 0;
    for (const auto& m : log.messages()) {
      // A transport error on the package's address, not a size or content complaint.
      stalled += m.starts_with("download file error: Get \"" + dripping.Url("/packages/a.dll.zip") + "\": ") ? 1 : 0;
    }
    EXPECT_EQ(stalled, 3);
    EXPECT_EQ(requests.load(), 3);
    ExpectNothingReplaced(before);

    ServeManifest({server_.AddFile(kOffered, "1.0.0.2", "a.dll", content)});
    ExpectNextCycleReplaces(content);
  }
}

// The signature document is fetched before anything is verified, so whatever a server sends costs
// at most its size limit and its deadline, and the cycle ends with the release refused.
TEST_F(Faults, SignatureDocumentIsBoundedInSizeTimeAndDepth) {
  struct Case {
    std::string name;
    // Writes the response to the signature request.
    std::function<void(int fd, const std::atomic<bool>& stopping)> answer;
    std::string refusal;  // part of the "release refused: " line
  };
  const auto head = [](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"a megabyte at once",
       [&](int fd, const std::atomic<bool>&) {
         testing::SendAll(fd, head(kMiB) + std::string(kMiB, ' '));
       },
       "release signature unavailable: response body exceeds the read limit of 65536 bytes"},
      {"2 KiB a second",
       [&](int fd, const std::atomic<bool>& stopping) {
         testing::SendAll(fd, head(60000));
         const auto give_up = Clock::now() + 40s;
         while (!stopping.load() && Clock::now() < give_up) {
           if (testing::SendSome(fd, std::string(100, ' ')) != 100) return;
           testing::WaitForStop(stopping, 50ms);
         }
       },
       "release signature unavailable: Get \""},
      {"nested 64 Ki levels deep",
       [&](int fd, const std::atomic<bool>&) {
         testing::SendAll(fd, head(65536) + std::string(65536, '['));
       },
       // Refused by its depth before a tree is built; no signature in it is read.
       "release manifest is not signed"},
  };
  keys_ = std::vector<ReleaseKey>{{"0011223344556677", std::string(32, 'k')}};
  signature_deadline_ = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer hostile([&](int fd, const std::atomic<bool>& stopping) {
      const std::string request = testing::ReadRequestHead(fd, stopping);
      if (request.starts_with("GET /update.sig?")) {
        c.answer(fd, stopping);
      } else if (!request.empty()) {
        const std::string manifest = R"({"version":"1.0.0.2","files":[]})";
        testing::SendAll(fd, head(manifest.size()) + manifest);
      }
    });
    settings_.UpdateUrl = hostile.Url("/update");
    engine_.reset();
    CaptureLog log;
    const auto start = Clock::now();
    Engine().doUpdate();
    EXPECT_LT(Clock::now() - start, signature_deadline_ + 5s);
    std::string refusal;
    for (const auto& line : log.lines()) {
      if (line.level == Level::kError && line.msg.starts_with("release refused: ")) refusal = line.msg;
    }
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(log.messages().back(), "update execute end...");
  }
}

#ifdef __linux__
// Peak resident memory of this process since the last call (Linux resets it on request).
std::int64_t ResetPeakResidentKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Each level of nesting costs a JSON parser a node: 16 MiB of brackets took over a gigabyte before
// the depth was bounded. Now the manifest is refused at the 65th level.
TEST_F(Faults, DeeplyNestedManifestIsRefusedInBoundedMemory) {
  keys_ = std::vector<ReleaseKey>{};  // the check runs in every build, signed or not
  server_.Serve("/update", std::string(16 * kMiB, '['));
  const std::int64_t before = ResetPeakResidentKiB();
  ASSERT_GT(before, 0);
  CaptureLog log;
  Engine().doUpdate();
  const std::int64_t peak = ResetPeakResidentKiB();
  EXPECT_TRUE(log.Contains("the update info resolves to null.")) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(server_.Requests("/update"), 1);
  // The body itself, held by the server and by the client, and their buffers: well below this.
  EXPECT_LT(peak - before, std::int64_t{256} * 1024) << "peak grew by " << (peak - before) << " KiB";
  RecordProperty("peak_growth_kib", static_cast<int>(peak - before));
}
#endif

// Bodies that arrive but are not the package: each fails all three passes and nothing changes.
TEST_F(Faults, BadBodiesFailThreePassesAndReplaceNothing) {
  struct Case {
    std::string name;
    // The raw answer to a package request, given the real package bytes.
    std::function<std::string(const std::string&)> answer;
  };
  const auto ok = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::vector<Case> cases = {
      {"body cut short of its Content-Length",
       [](const std::string& package) {
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n" +
                package.substr(0, package.size() / 2);
       }},
      {"connection closed with no body at all",
       [](const std::string& package) {
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n";
       }},
      {"shorter than the declared size", [ok](const std::string& package) { return ok(package.substr(1)); }},
      {"longer than the declared size", [ok](const std::string& package) { return ok(package + "tail"); }},
      {"declared size, wrong MD5",
       [ok](const std::string& package) {
         std::string altered = package;
         altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x55);
         return ok(altered);
       }},
      {"500 page",
       [](const std::string&) {
         const std::string page = "<html><body><h1>500 Internal Server Error</h1></body></html>";
         return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
       }},
      {"500 page of the declared size",
       [](const std::string& package) {
         const std::string page = std::string(package.size(), 'e');
         return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(page.size()) +
                "\r\nConnection: close\r\n\r\n" + page;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    fs::remove_all(root_);
    fs::remove_all(temp_);
    fs::create_directories(root_ + "/current");
    UpdateFile file = OfferA("new a " + c.name);
    const std::string package = server_.Body("/packages/1.0.0.2/a.dll.zip");
    ASSERT_FALSE(package.empty());
    const std::string answer = c.answer(package);
    std::atomic<int> requests{0};
    RawServer bad([&](int fd, const std::atomic<bool>& stopping) {
      if (testing::ReadRequestHead(fd, stopping).empty()) return;
      ++requests;
      testing::SendAll(fd, answer);
    });
    file.ZipUrl = bad.Url("/packages/a.dll.zip");
    ServeManifest({file});
    const auto before = LiveFiles();

    CaptureLog log;
    const auto start = Clock::now();
    Engine().doUpdate();
    EXPECT_LT(Clock::now() - start, 3 * stall_ + 5s);
    ExpectThreeFailedPasses(log);
    EXPECT_EQ(requests.load(), 3);
    ExpectNothingReplaced(before);
  }
}

}  // namespace
}  // namespace lxu
