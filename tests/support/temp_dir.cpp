/*
 * Gives a test a folder of its own under the system's temporary directory, and plain helpers to
 * fill, read and examine files in it. The folder lives exactly as long as its TempDir object: the
 * constructor claims it or throws, and the destructor deletes the tree without reporting errors,
 * as a destructor must not throw.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/file_ops.h"

namespace lxu::testing {

TempDir::TempDir() {
  // A name nobody else has; creating the folder is what claims it.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("lxu-test-" + std::to_string(random() % 1000000000));
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so a taken
    // name just leads to the next attempt.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files and folders behind; make everything removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows links, so changing a link would alter its target, which may lie
    // outside this folder.
    if (!it->is_symlink()) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::intptr_t ModeOf(const std::string& path) {
  Result<platform::FileStatus> status = platform::Stat(path);
  return status.ok() ? status.value.mode : -1;
}

}  // namespace lxu::testing
