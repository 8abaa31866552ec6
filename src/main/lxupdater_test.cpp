// Runs the built lxupdater as a person would: command-line errors and help, then a real start that
// logs to standard output and to the log file below the user's configuration folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started lxupdater with pipes on its standard streams; killed and reaped on destruction.
class Child {
 public:
  // `close_stdout_reader`: standard output is a pipe whose reading end is already closed.
  explicit Child(const std::vector<std::string>& args, bool close_stdout_reader = false) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    std::vector<std::string> all{LXUPDATER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (close_stdout_reader) close(out[0]);
    pid_ = fork();
    if (pid_ == 0) {
      umask(022);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[1], err[0], err[1]}) close(fd);
      if (!close_stdout_reader) close(out[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = close_stdout_reader ? -1 : out[0];
    stderr_ = err[0];
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool started() const { return pid_ > 0; }

  // The exit status, or -1 when it has not ended within `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (status_ < 0) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool Alive() { return WaitExit(0ms) < 0; }

  // Reads from `fd` until `done(text)` or end of input or `limit`.
  template <class Pred>
  static std::string ReadUntil(int fd, Pred done, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (!done(text) && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  std::string Stderr(std::chrono::milliseconds limit) {
    return ReadUntil(
        stderr_, [](const std::string&) { return false; }, limit);
  }
  std::string FirstStdoutLine(std::chrono::milliseconds limit) {
    std::string text = ReadUntil(
        stdout_, [](const std::string& t) { return t.find('\n') != std::string::npos; }, limit);
    return text.substr(0, text.find('\n'));
  }

  // Writes `bytes` bytes to its standard input; false when they are not taken within `limit`.
  bool Feed(std::size_t bytes, std::chrono::milliseconds limit) {
    const std::string chunk(65536, 'z');
    const auto deadline = Clock::now() + limit;
    while (bytes > 0) {
      if (Clock::now() > deadline) return false;
      pollfd p{stdin_, POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = write(stdin_, chunk.data(), std::min(bytes, chunk.size()));
      if (n > 0) bytes -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

TEST(LxupdaterTest, HelpListsAllOptionsAndExitsZero) {
  for (const char* help : {"-h", "--help"}) {
    Child child({help});
    ASSERT_TRUE(child.started());
    const std::string err = child.Stderr(5000ms);
    EXPECT_EQ(child.WaitExit(5000ms), 0) << help;
    for (const char* option :
         {"-product string", "-url string", "-save-count int", "-startup string",
          "-ipc-protocol int", "-ipc-contract string", "-version string", "-mac string",
          "-handle int", "-scheme string", "-proxy-dns string", "-user string", "-pwd string",
          "-app-store int", "-skip-version string", "产品", "跳过此版本", "IPC Contract"}) {
      EXPECT_NE(err.find(option), std::string::npos) << option << " missing in:\n" << err;
    }
  }
}

TEST(LxupdaterTest, BadCommandLineExitsTwoNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-save-count", "9223372036854775808"}, "-save-count: value out of range"},
      {{"-product"}, "flag needs an argument: -product"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    ASSERT_TRUE(child.started());
    const std::string err = child.Stderr(5000ms);
    EXPECT_EQ(child.WaitExit(5000ms), 2);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("-skip-version string"), std::string::npos) << "no usage listing:\n" << err;
  }
}

// A product name of this test's own, whose log folder below the real configuration folder (the
// program finds the home in the user database, not in HOME) is removed afterwards.
class LoggingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto home = platform::HomeDirectory();
    ASSERT_TRUE(home.ok()) << home.err.ToString();
    std::random_device random;
    product_ = "lxupdater-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
    product_dir_ = home.value + "/.config/" + product_;
    log_path_ = product_dir_ + "/logs/update.log";
  }
  void TearDown() override {
    std::error_code ec;
    if (!product_dir_.empty()) fs::remove_all(product_dir_, ec);
  }
  static std::uint32_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The first line of the log file, once there.
  std::string FirstFileLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::string text = testing::ReadFile(log_path_);
      if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
      if (Clock::now() > deadline) return "";
      std::this_thread::sleep_for(20ms);
    }
  }
  static void ExpectUpdateStart(const std::string& line) {
    ASSERT_FALSE(line.empty());
    const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    ASSERT_EQ(record.size(), 3u) << line;
    auto it = record.begin();
    EXPECT_EQ(it.key(), "time");
    EXPECT_EQ((++it).key(), "level");
    EXPECT_EQ(it.value(), "INFO");
    EXPECT_EQ((++it).key(), "msg");
    EXPECT_EQ(it.value(), "update start");
  }

  std::string product_;
  std::string product_dir_;
  std::string log_path_;
};

TEST_F(LoggingRun, LogsUpdateStartToStdoutAndFileAndIdlesDrainingStdin) {
  Child child({"-product", product_});
  ASSERT_TRUE(child.started());
  const std::string out_line = child.FirstStdoutLine(5000ms);
  ExpectUpdateStart(out_line);
  const std::string file_line = FirstFileLine(5000ms);
  EXPECT_EQ(file_line, out_line);
  EXPECT_EQ(Mode(log_path_), 0600u);
  EXPECT_EQ(Mode(product_dir_), 0755u);
  EXPECT_EQ(Mode(product_dir_ + "/logs"), 0755u);

  // Four times a pipe's capacity: taken only because the idle loop keeps reading.
  EXPECT_TRUE(child.Feed(1 << 20, 10000ms));
  EXPECT_TRUE(child.Alive());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.Alive());
}

TEST_F(LoggingRun, RecordsReachTheFileWhenStdoutIsABrokenPipe) {
  Child child({"-product", product_}, /*close_stdout_reader=*/true);
  ASSERT_TRUE(child.started());
  ExpectUpdateStart(FirstFileLine(5000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child.Alive()) << "ended by the broken pipe";
}

TEST_F(LoggingRun, HostThatDoesNotAnswerEndsTheProcessWithStatusZero) {
  testing::TempDir dir;
  Child child({"-product", product_, "-startup", "1", "-ipc-protocol", "1", "-ipc-contract",
               dir / "no-host.sock"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.WaitExit(5000ms), 0);
  const std::string log = testing::ReadFile(log_path_);
  EXPECT_NE(log.find("\"msg\":\"keep alive execute.\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"keep alive fail\"}\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("update stop"), std::string::npos) << log;
}

TEST_F(LoggingRun, UnsupportedProtocolIsLoggedEverySecondAndTheProcessStays) {
  Child child({"-product", product_, "-startup", "1", "-ipc-protocol", "7"}, true);
  ASSERT_TRUE(child.started());
  const auto deadline = Clock::now() + 5000ms;
  const std::string message = "\"msg\":\"new ipc client error: IPC protocol is not supported\"";
  std::string log;
  auto count = [&] {
    std::size_t n = 0;
    for (auto at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    return n;
  };
  while (Clock::now() < deadline) {
    log = testing::ReadFile(log_path_);
    if (count() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(count(), 2u) << log;
  EXPECT_TRUE(child.Alive());
}

}  // namespace
}  // namespace lxu
