// lxu-host: a reference host application. It serves the host channel on one transport, answers
// GetVersion and CanUpdate/StoreUpdate as told, acknowledges Progress and Completed, shows the
// replacement progress and stops cleanly on SIGINT or SIGTERM (on Windows: Ctrl-C, Ctrl-Break or
// the console closing).
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "host/host_server.h"
#include "platform/arguments.h"

namespace {

using lxu::ProgressRequest;
using lxu::ProgressState;
using lxu::UpdateOption;
using lxu::UpdateRequest;
using lxu::host::Transport;

constexpr std::string_view kUsage = R"(Usage: lxu-host [options]

A reference host for LxUpdater: it serves the host channel that LxUpdater calls, answers as the
options say and shows what LxUpdater reports. Start LxUpdater with
  -startup lxu-host -ipc-protocol <transport number> -ipc-contract <contract>
and it is supervised by this host: it ends within about a second after this host stops.

Options:
  --transport tcp|unix|grpc  The channel (default tcp). LxUpdater's -ipc-protocol is 0 for tcp
                             (JSON over TCP on 127.0.0.1 and ::1), 1 for unix (JSON over a
                             Unix-domain socket) and 2 for grpc (UpdateMessageRpc.UpdateMessage).
  --contract <port|path>     tcp, grpc: the port (default 0: any free port, printed at start).
                             unix: the socket file's path (required).
  --version <version>        The installed version that GetVersion answers (default 1.0.0.0).
  --answer now|skip          The answer to CanUpdate and StoreUpdate (default now). now: LxUpdater
                             replaces the files at once. skip: it stores the plan for a later run
                             with -handle 1.
  --delay <seconds>          Wait this long before answering CanUpdate and StoreUpdate, as a host
                             that asks its user would (default 0). Stopping during the wait
                             answers skip.
  --help                     This text.

The contract (LxUpdater calls, one connection per call):
  KeepAlive    every second while supervised; no answer within 5 seconds ends LxUpdater.
  GetVersion   at the start of every update cycle; answer within 5 seconds.
  CanUpdate    a new version is downloaded and unpacked: install now or skip. No time limit.
  StoreUpdate  app-store mode: a new version exists. No time limit.
  Progress     before and after each replaced file, with the number of files in the run.
  Completed    the replacement run has ended (also after a rollback).
Socket requests are one JSON object {"method":<0-5>,"data":"<payload JSON>"} without a line end;
the host answers one JSON object ({"version":"..."}, {"option":0|1} or {}) and closes.
)";

struct Options {
  Transport transport = Transport::kTcp;
  std::string contract;
  std::string version = "1.0.0.0";
  UpdateOption answer = UpdateOption::Now;
  std::chrono::seconds delay{0};
};

// Prints the parse error and returns nothing; "help" is reported through `help`.
std::optional<Options> ParseOptions(int argc, char** argv, bool& help) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-help") {
      help = true;
      return options;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (!value) {
      std::fprintf(stderr, "lxu-host: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    if (name == "--transport") {
      if (*value == "tcp") {
        options.transport = Transport::kTcp;
      } else if (*value == "unix") {
        options.transport = Transport::kUnix;
      } else if (*value == "grpc") {
        options.transport = Transport::kGrpc;
      } else {
        std::fprintf(stderr, "lxu-host: unknown transport %.*s\n", static_cast<int>(value->size()),
                     value->data());
        return std::nullopt;
      }
    } else if (name == "--contract") {
      options.contract = *value;
    } else if (name == "--version") {
      options.version = *value;
    } else if (name == "--answer") {
      if (*value == "now") {
        options.answer = UpdateOption::Now;
      } else if (*value == "skip") {
        options.answer = UpdateOption::Skip;
      } else {
        std::fprintf(stderr, "lxu-host: --answer takes now or skip\n");
        return std::nullopt;
      }
    } else if (name == "--delay") {
      unsigned seconds = 0;
      const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
      if (value->empty() || ec != std::errc() || ptr != value->data() + value->size()) {
        std::fprintf(stderr, "lxu-host: --delay takes whole seconds\n");
        return std::nullopt;
      }
      options.delay = std::chrono::seconds(seconds);
    } else {
      std::fprintf(stderr, "lxu-host: unknown option %.*s\n", static_cast<int>(name.size()),
                   name.data());
      return std::nullopt;
    }
  }
  if (options.contract.empty()) {
    if (options.transport == Transport::kUnix) {
      std::fprintf(stderr, "lxu-host: --contract <socket path> is required for unix\n");
      return std::nullopt;
    }
    options.contract = std::to_string(0);  // any free port
  }
  return options;
}

// What the host shows: one line per event, and the replacement progress as a bar that redraws
// itself on a terminal or as plain lines otherwise. Callbacks come from several threads.
class Display {
 public:
  explicit Display(bool terminal) : terminal_(terminal) {}

  void Line(const std::string& text) {
    std::lock_guard lock(mu_);
    EndBar();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  void Progress(const ProgressRequest& request) {
    std::lock_guard lock(mu_);
    if (request.State == ProgressState::End) ++done_;
    const int total = std::max(request.Total, 1);
    const int done = std::min(done_, total);
    const char* step = request.State == ProgressState::End ? "placed" : "placing";
    if (!terminal_) {
      std::printf("progress: %s %d/%d %s\n", step, done, request.Total, request.FileName.c_str());
    } else {
      constexpr int kWidth = 30;
      const int filled = done * kWidth / total;
      std::printf("\r\033[K[%s%s] %d/%d %s %s", std::string(filled, '#').c_str(),
                  std::string(kWidth - filled, '-').c_str(), done, request.Total, step,
                  request.FileName.c_str());
      bar_open_ = true;
    }
    std::fflush(stdout);
  }

  void Completed() {
    std::lock_guard lock(mu_);
    EndBar();
    std::printf("update completed (%d files placed)\n", done_);
    std::fflush(stdout);
    done_ = 0;
  }

 private:
  void EndBar() {
    if (bar_open_) std::printf("\n");
    bar_open_ = false;
  }

  std::mutex mu_;
  const bool terminal_;
  bool bar_open_ = false;
  int done_ = 0;
};

// Lets delayed answers end early when the host stops.
class StopSignal {
 public:
  // True when the wait ended because the host stops.
  bool WaitFor(std::chrono::seconds delay) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, delay, [this] { return stopped_; });
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The request to stop from outside: SIGINT or SIGTERM on POSIX, the console's control events on
// Windows. Made before the server starts any thread, waited for by main() alone.
class StopRequest {
 public:
#ifdef _WIN32
  StopRequest() {
    requested_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopped_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }
  void Wait() { WaitForSingleObject(requested_, INFINITE); }
  // The server has stopped: a console that is closing may end the process now.
  void Done() { SetEvent(stopped_); }

 private:
  // Runs on a thread the system starts.
  static BOOL WINAPI OnConsoleEvent(DWORD event) {
    SetEvent(requested_);
    // After these the system ends the process as soon as the handler returns (and after a few
    // seconds in any case): hold it until the server has stopped.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      WaitForSingleObject(stopped_, 4000);
    }
    return TRUE;
  }
  static inline HANDLE requested_ = nullptr;
  static inline HANDLE stopped_ = nullptr;
#else
  // Every thread the server starts inherits this mask, so the signals reach sigwait below only.
  StopRequest() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void Wait() {
    int signal_number = 0;
    sigwait(&signals_, &signal_number);
  }
  void Done() {}

 private:
  sigset_t signals_;
#endif
};

// Whether standard output is a terminal that redraws a line on "\r" and understands the escape
// that clears it.
bool OutputIsTerminal() {
#ifdef _WIN32
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(out, &mode) &&
         SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  return isatty(STDOUT_FILENO) == 1;
#endif
}

const char* OptionName(UpdateOption option) {
  return option == UpdateOption::Skip ? "skip" : "now";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments = lxu::platform::Utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  bool help = false;
  const std::optional<Options> options =
      ParseOptions(static_cast<int>(pointers.size()), pointers.data(), help);
  if (help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (!options) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }

  StopRequest stop_request;
  Display display(OutputIsTerminal());
  StopSignal stop;
  bool supervised = false;
  std::mutex supervised_mu;

  auto answer = [&](std::string_view operation, const UpdateRequest& request) {
    display.Line(lxu::Sprintf(
        "%s: version %s, force %t; answering %s%s", operation, request.Version, request.Force,
        OptionName(options->answer),
        options->delay.count() > 0 ? lxu::Sprintf(" in %ds", options->delay.count()) : ""));
    if (options->delay.count() > 0 && stop.WaitFor(options->delay)) return UpdateOption::Skip;
    return options->answer;
  };

  lxu::host::HostCallbacks callbacks;
  callbacks.keep_alive = [&] {
    std::lock_guard lock(supervised_mu);
    if (!supervised) display.Line("keep-alive: supervised by LxUpdater");
    supervised = true;
  };
  callbacks.get_version = [&] {
    display.Line("get version: " + options->version);
    return options->version;
  };
  callbacks.can_update = [&](const UpdateRequest& request) {
    return answer("can update", request);
  };
  callbacks.store_update = [&](const UpdateRequest& request) {
    return answer("store update", request);
  };
  callbacks.progress = [&](const ProgressRequest& request) { display.Progress(request); };
  callbacks.completed = [&] { display.Completed(); };

  auto server = lxu::host::HostServer::Start(
      {.transport = options->transport, .contract = options->contract}, std::move(callbacks));
  if (!server.ok()) {
    std::fprintf(stderr, "lxu-host: %s\n", server.err.ToString().c_str());
    return 1;
  }
  display.Line(lxu::Sprintf(
      "lxu-host: listening; run LxUpdater with -startup lxu-host -ipc-protocol %d -ipc-contract %s",
      static_cast<int>(options->transport), server.value->contract()));

  stop_request.Wait();
  display.Line("lxu-host: stopping");
  stop.Stop();
  server.value->Stop();
  stop_request.Done();
  return 0;
}
