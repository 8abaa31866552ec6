// Helpers of the end-to-end tests: installation trees read and written as path -> content maps,
// and the real programs of a whole update (lxu-server, lxu-publish, lxu-host) started on loopback
// with bounded waits. Programs are owned by the caller; Program's destructor kills what is left.
// The Windows build's programs run under Wine through scripts/wine-run.sh (WineEnvironment).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/program_for_test.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lxu::testing {

using Tree = std::map<std::string, std::string>;  // relative path -> content

inline void WriteTree(const std::filesystem::path& folder, const Tree& tree) {
  for (const auto& [name, content] : tree) WriteFile((folder / name).string(), content);
}

// Every regular file below `folder` whose name does not end in one of `ignored`.
inline Tree ReadTree(const std::filesystem::path& folder,
                     const std::vector<std::string>& ignored = {}) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = fs::relative(it->path(), folder).generic_string();
    bool skip = false;
    for (const auto& suffix : ignored) skip = skip || name.ends_with(suffix);
    if (!skip) tree[name] = ReadFile(it->path().string());
  }
  return tree;
}

// The names whose content differs between `actual` and `expected`, or that only one has: a short
// failure message where the trees hold large files.
inline std::string TreeDifference(const Tree& actual, const Tree& expected) {
  std::string text;
  for (const auto& [name, content] : actual) {
    const auto it = expected.find(name);
    if (it == expected.end()) {
      text += "  unexpected " + name + "\n";
    } else if (it->second != content) {
      text += "  different " + name + " (" + std::to_string(content.size()) + " bytes, expected " +
              std::to_string(it->second.size()) + ")\n";
    }
  }
  for (const auto& [name, content] : expected) {
    if (!actual.contains(name)) text += "  missing " + name + "\n";
  }
  return text;
}

// `size` bytes that differ with `seed`: a large file, so that placing it takes a moment.
inline std::string Pattern(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) % 251);
  return text;
}

// The files below `folder` whose names end in `suffix`.
inline std::vector<std::string> FilesEndingWith(const std::filesystem::path& folder,
                                                const std::string& suffix) {
  std::vector<std::string> found;
  for (const auto& [name, content] : ReadTree(folder)) {
    if (name.ends_with(suffix)) found.push_back(name);
  }
  return found;
}

// `text` as a regular expression that matches only itself.
inline std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The real user's home folder (lxupdater keeps replace.json below <home>/.config/<product>).
inline std::string HomeFolder() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Stops a program that is still running, and reaps it (Program's destructor kills whatever is
// left).
inline void StopProgram(std::unique_ptr<Program>& program) {
  using namespace std::chrono_literals;
  if (program == nullptr) return;
  program->Signal(SIGTERM);
  program->Wait(3s);
  program.reset();
}

// The first group of `pattern` in what `program` printed once it printed a line holding `marker`;
// "" (with a test failure) when it did not.
inline std::string AnnouncedValue(Program& program, const std::string& marker,
                                  const std::string& pattern, const char* what) {
  using namespace std::chrono_literals;
  const bool seen = program.WaitFor(marker, 10s) && program.WaitFor("\n", 2s);
  std::smatch match;
  const std::string text = program.output();
  if (!seen || !std::regex_search(text, match, std::regex(pattern))) {
    ADD_FAILURE() << what << " did not say where it listens: " << text;
    return "";
  }
  return match[1];
}

// Starts lxu-server (`exe`) on a free loopback port over `root`; returns its base URL or "".
inline std::string StartPackageServer(std::unique_ptr<Program>& server, const std::string& exe,
                                      const std::filesystem::path& root) {
  server = std::make_unique<Program>(
      exe, std::vector<std::string>{"--root=" + root.string(), "--port=0"});
  return AnnouncedValue(*server, "listening on", "listening on (http://127\\.0\\.0\\.1:[0-9]+)",
                        "lxu-server");
}

// Stops lxu-server (`server`, left in place) and returns everything it printed. It prints a
// request's access-log line only after the answer has left, so a client that has its answer may
// still find the line missing; every answered request is logged before the server ends, so the log
// is complete, absences included, only then.
inline std::string StoppedServerLog(Program& server) {
  using namespace std::chrono_literals;
  server.Signal(SIGTERM);
  const std::optional<int> status = server.Wait(10s);
  EXPECT_EQ(status, std::optional<int>(0)) << "lxu-server did not stop: " << server.output();
  return server.output();
}

// Publishes the release in `folder` as `version` of `product` into `out` with lxu-publish
// (`exe`) and `extra` options; true when it ended with status 0.
inline bool PublishRelease(const std::string& exe, const std::string& product,
                           const std::string& version, const std::filesystem::path& folder,
                           const std::filesystem::path& out, const std::string& base_url,
                           const std::vector<std::string>& extra = {}) {
  using namespace std::chrono_literals;
  std::vector<std::string> args{"--product", product,      "--version", version,
                                "--release", folder.string(), "--out",  out.string(),
                                "--base-url", base_url,    "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  Program publish(exe, args);
  const std::optional<int> status = publish.Wait(30s);
  if (status == std::optional<int>(0)) return true;
  ADD_FAILURE() << "lxu-publish " << version << " failed: " << publish.output();
  return false;
}

// Starts lxu-host (`exe`) on a free port of `transport` (tcp or grpc), reporting `version` and
// answering `answer`; returns the port or "".
inline std::string StartReferenceHost(std::unique_ptr<Program>& host, const std::string& exe,
                                      const std::string& version, const std::string& answer,
                                      const std::string& transport = "tcp") {
  host = std::make_unique<Program>(
      exe,
      std::vector<std::string>{"--transport", transport, "--version", version, "--answer", answer});
  return AnnouncedValue(*host, "-ipc-contract ", "-ipc-contract ([0-9]+)", "lxu-host");
}

// `path` as a Windows program under Wine sees it: the Unix root is drive Z:.
inline std::string WindowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).generic_string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// The Windows x86-64 build (LXU_WINDOWS_X64_BUILD) run under 64-bit Wine by scripts/wine-run.sh,
// and where Wine keeps what Windows programs take from its registry instead of the environment:
// the temporary folder (so one staging folder for every run) and the user's app-data.
class WineEnvironment {
 public:
  // Nothing, with the reason in `why_not`, when the build is not given or Wine is missing.
  static std::optional<WineEnvironment> Find(std::string& why_not) {
    namespace fs = std::filesystem;
    const char* build = std::getenv("LXU_WINDOWS_X64_BUILD");
    if (build == nullptr || *build == '\0') {
      why_not = "LXU_WINDOWS_X64_BUILD (the build/windows-x64 folder) is not set";
      return std::nullopt;
    }
    WineEnvironment wine;
    wine.build_ = build;
    wine.runner_ = fs::path(LXU_SOURCE_DIR) / "scripts" / "wine-run.sh";
    const char* prefix = std::getenv("LXU_WINEPREFIX");  // as scripts/wine-run.sh reads it
    wine.prefix_ = prefix != nullptr && *prefix != '\0' ? prefix : "/var/cache/lxu/wine64";
    const passwd* entry = ::getpwuid(::getuid());
    wine.user_ = entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
    if (!fs::exists(wine.Updater())) {
      why_not = "no " + wine.Updater().string() + ": build the windows-x64 preset's lxupdater";
      return std::nullopt;
    }
    if (!fs::exists(kWineServer)) {
      why_not = std::string("no ") + kWineServer + ": Wine is not installed";
      return std::nullopt;
    }
    return wine;
  }

  std::filesystem::path Updater() const { return build_ / "src" / "main" / "lxupdater.exe"; }
  // The same program with the fault-injection hooks, for the crash tests.
  std::filesystem::path UpdaterWithTestHooks() const {
    return build_ / "src" / "main" / "lxupdater-test-hooks.exe";
  }
  std::filesystem::path HoldFile() const { return build_ / "tests" / "e2e" / "lxu-hold-file.exe"; }
  // C:\users\<user>\Temp\LxUpdateTemp, whatever TMP or TMPDIR say.
  std::filesystem::path Staging() const { return UserFolder() / "Temp" / "LxUpdateTemp"; }
  // The same folder as the Windows programs name it.
  std::string StagingAsWindowsSees() const {
    return "C:\\users\\" + user_ + "\\Temp\\LxUpdateTemp";
  }
  // C:\users\<user>\AppData\Roaming\<product>: replace.json, the journal and the log.
  std::filesystem::path AppData(const std::string& product) const {
    return UserFolder() / "AppData" / "Roaming" / product;
  }

  // Keeps a wineserver for the prefix and Wine's own services running while Windows programs
  // come and go, and for 30 seconds after the last one, so each start is quick. What already
  // runs is kept as it is. They outlive the test process, so none of their streams may be the
  // test's: whoever reads the test's output (ctest) would wait for them to end.
  void KeepServerRunning() const {
    using namespace std::chrono_literals;
    const ChildOptions quiet{.environment = {"WINEPREFIX=" + prefix_.string()},
                             .in = ChildStream::kNull,
                             .out = ChildStream::kNull,
                             .err = ChildStream::kNull};
    ChildProcess server(kWineServer, {"-p30"}, quiet);
    server.Wait(10s);  // the server goes on in the background
    // The first Windows program starts the services, which inherit its streams.
    ChildProcess first(runner_.string(), {"cmd", "/c", "exit", "0"}, quiet);
    first.Wait(60s);
  }

  // Starts the Windows program `exe` with `args` (Windows paths) under Wine.
  std::unique_ptr<Program> Start(const std::filesystem::path& exe, std::vector<std::string> args,
                                 const std::vector<std::string>& environment = {}) const {
    args.insert(args.begin(), exe.string());
    return std::make_unique<Program>(runner_.string(), std::move(args), environment);
  }

 private:
  static constexpr char kWineServer[] = "/usr/lib/wine/wineserver";
  std::filesystem::path UserFolder() const { return prefix_ / "drive_c" / "users" / user_; }

  std::filesystem::path build_, runner_, prefix_;
  std::string user_;
};

}  // namespace lxu::testing
