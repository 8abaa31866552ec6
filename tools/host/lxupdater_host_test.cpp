// Runs the built lxupdater against the reference host: supervision over each transport, a host
// that is not there, and a protocol that does not exist.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/host_server.h"
#include "host/program_for_test.h"
#include "platform/system_paths.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"
#include "support/wait_for.h"
#include "utils/directory_wrapper.h"

namespace lxu {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::TempDir;

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

// A product of the test's own, so that its log folder can be removed afterwards.
class LxupdaterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef LXUPDATER_EXE
    GTEST_SKIP() << "lxupdater is not built here";
#else
    const auto home = platform::HomeDirectory();
    ASSERT_TRUE(home.ok()) << home.err.ToString();
    product_ = "lxupdater-host-test-" + std::to_string(ProcessId()) + "-" +
               std::to_string(std::random_device()());
    product_dir_ = (std::filesystem::path(directory_wrapper::AppDataPathForHome(home.value)) / product_).string();
#endif
  }
  void TearDown() override {
    std::error_code ec;
    if (!product_dir_.empty()) std::filesystem::remove_all(product_dir_, ec);
  }

  std::unique_ptr<Program> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"-product", product_, "-startup", "lxu-host"});
#ifdef LXUPDATER_EXE
    auto program = std::make_unique<Program>(LXUPDATER_EXE, std::move(args), Environment());
    EXPECT_TRUE(program->started());
    return program;
#else
    return nullptr;
#endif
  }

  // In sanitizer builds the updater reports leaks when it ends; the system's c-ares (1.18) keeps
  // 10 bytes of every "localhost" lookup that gRPC's resolver makes, which is the library's leak.
  std::vector<std::string> Environment() {
    const std::string suppressions = dir_ / "lsan.supp";
    testing::WriteFile(suppressions, "leak:libcares.so\n");
    const char* options = std::getenv("LSAN_OPTIONS");
    return {std::string("LSAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
            "suppressions=" + suppressions};
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::string product_;
  std::string product_dir_;
};

// A port on the loopback that nothing listens on.
using testing::FreePort;

TEST_F(LxupdaterHostTest, NoHostOnThePortEndsTheProcess) {
  const auto start = std::chrono::steady_clock::now();
  auto updater = Start({"-ipc-contract", FreePort()});
  EXPECT_EQ(updater->Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(updater->output().find("\"msg\":\"dial error: dial tcp localhost:"), std::string::npos)
      << updater->output();
  EXPECT_NE(updater->output().find("\"msg\":\"keep alive fail\""), std::string::npos)
      << updater->output();
}

TEST_F(LxupdaterHostTest, UnsupportedProtocolIsReportedEverySecond) {
  auto updater = Start({"-ipc-protocol", "3", "-ipc-contract", FreePort()});
  const std::string reported = "\"msg\":\"new ipc client error: IPC protocol is not supported\"";
  const std::string asked = "\"msg\":\"get version error: IPC protocol is not supported\"";
  updater->Collect(3500ms);
  // A start slowed down by a loaded machine may not have come as far yet: read on, bounded.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        updater->Collect(20ms);
        return Count(updater->output(), reported) >= 2 && Count(updater->output(), asked) >= 1;
      },
      10s));
  EXPECT_FALSE(updater->Wait(0ms).has_value());
  const size_t lines = Count(updater->output(), reported);
  // One a second from the keep-alive job (three or four in three and a half seconds, depending on
  // the second it started in), plus one from the first update cycle asking for the version.
  EXPECT_GE(lines, 2u) << updater->output();
  EXPECT_LE(lines, 5u) << updater->output();
  EXPECT_EQ(Count(updater->output(), asked), 1u) << updater->output();
}

struct TransportCase {
  const char* name;
  host::Transport transport;
};

class SupervisedTest : public LxupdaterHostTest,
                       public ::testing::WithParamInterface<TransportCase> {};

TEST_P(SupervisedTest, StaysUpWhileTheHostAnswersAndEndsAfterIt) {
  TempDir dir;
  std::atomic<int> keep_alives{0};
  const bool is_unix = GetParam().transport == host::Transport::kUnix;
  if (const std::string missing = is_unix ? testing::UnixSocketsMissing() : ""; !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  auto host = host::HostServer::Start(
      {.transport = GetParam().transport, .contract = is_unix ? dir / "h.sock" : "0"},
      {.keep_alive = [&] { ++keep_alives; }});
  ASSERT_TRUE(host.ok()) << host.err.message();
  auto updater = Start({"-ipc-protocol", std::to_string(static_cast<int>(GetParam().transport)),
                        "-ipc-contract", host.value->contract()});

  updater->Collect(2500ms);
  // Counted by the host as it answers; a start slowed down by a loaded machine may be behind.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        updater->Collect(20ms);
        return keep_alives.load() >= 2;
      },
      10s))
      << keep_alives.load();
  EXPECT_FALSE(updater->Wait(0ms).has_value()) << updater->output();

  host.value->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(updater->Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2500ms);
  EXPECT_NE(updater->output().find("\"msg\":\"keep alive fail\""), std::string::npos)
      << updater->output();
}

INSTANTIATE_TEST_SUITE_P(Transports, SupervisedTest,
                         ::testing::Values(TransportCase{"tcp", host::Transport::kTcp},
                                           TransportCase{"unix", host::Transport::kUnix},
                                           TransportCase{"grpc", host::Transport::kGrpc}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lxu
