// Helpers of the end-to-end tests: installation trees read and written as path -> content maps,
// and the real programs of a whole update (lxu-server, lxu-publish, lxu-host) started on loopback
// with bounded waits. Programs are owned by the caller; Program's destructor kills what is left.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "host/program_for_test.h"
#include "support/temp_dir.h"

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

// Publishes the release in `folder` as `version` of `product` into `out` with lxu-publish
// (`exe`); true when it ended with status 0.
inline bool PublishRelease(const std::string& exe, const std::string& product,
                           const std::string& version, const std::filesystem::path& folder,
                           const std::filesystem::path& out, const std::string& base_url) {
  using namespace std::chrono_literals;
  Program publish(exe, {"--product", product, "--version", version, "--release", folder.string(),
                        "--out", out.string(), "--base-url", base_url, "--quiet"});
  const std::optional<int> status = publish.Wait(30s);
  if (status == std::optional<int>(0)) return true;
  ADD_FAILURE() << "lxu-publish " << version << " failed: " << publish.output();
  return false;
}

// Starts lxu-host (`exe`) on a free TCP port, reporting `version` and answering `answer`;
// returns the port or "".
inline std::string StartReferenceHost(std::unique_ptr<Program>& host, const std::string& exe,
                                      const std::string& version, const std::string& answer) {
  host = std::make_unique<Program>(exe, std::vector<std::string>{"--transport", "tcp", "--version",
                                                                 version, "--answer", answer});
  return AnnouncedValue(*host, "-ipc-contract ", "-ipc-contract ([0-9]+)", "lxu-host");
}

}  // namespace lxu::testing
