// A host that takes LxUpdater's connections and never answers: the supervising lxupdater notices
// that the host no longer answers and ends on its own, within seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system_paths.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started lxupdater with its standard input held open and its standard output in a pipe;
// killed and reaped on destruction if it is still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& tmpdir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> all{LXUPDATER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before the fork: the child only calls what is safe there.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + tmpdir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status (128 + signal when killed), or -1 when it has not ended within `limit`.
  // Standard output is read meanwhile so that the child never blocks on a full pipe.
  int WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (status_ < 0) {
      Drain();
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    Drain();
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  void Drain() {
    char buffer[4096];
    for (int i = 0; i < 64; ++i) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string output_;
};

TEST(HostSilence, SupervisingUpdaterEndsWhenTheHostNeverAnswers) {
  // The host takes every connection, reads nothing and answers nothing.
  testing::RawServer host([](int, const std::atomic<bool>& stopping) { testing::WaitForStop(stopping, 30s); });
  // Closes every connection at once: the update query fails without waiting.
  testing::RawServer closed_update_server([](int, const std::atomic<bool>&) {});

  const auto home = platform::HomeDirectory();
  ASSERT_TRUE(home.ok()) << home.err.ToString();
  std::random_device random;
  const std::string product = "lxupdater-silence-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  const std::string product_dir = home.value + "/.config/" + product;
  struct RemoveAfter {
    std::string dir;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_after{product_dir};
  testing::TempDir tmp;

  const auto start = Clock::now();
  Child child({"-product", product, "-url", closed_update_server.Url("/update"), "-startup", "x", "-ipc-protocol",
               "0", "-ipc-contract", std::to_string(host.port())},
              tmp.str());
  ASSERT_TRUE(child.started());
  const int status = child.WaitExit(7s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(status, 0) << "still running after 7 s, or ended otherwise; output:\n" << child.output();
  EXPECT_LT(took, 7s);
  // It did reach the host, and was left without an answer.
  // Counted by the host's accepting thread, which may not have run yet.
  EXPECT_TRUE(testing::PollUntil([&host] { return host.accepted() >= 1; }, 5s));
  EXPECT_NE(child.output().find("\"update start\""), std::string::npos) << child.output();
  EXPECT_NE(child.output().find("\"keep alive fail\""), std::string::npos) << child.output();
}

}  // namespace
}  // namespace lxu
