// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lxu::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path()/relative as text.
  std::string operator/(std::string_view relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void WriteFile(const std::string& path, std::string_view content);
// The whole content, or "" when the file cannot be read.
std::string ReadFile(const std::string& path);
// The permission bits (07777) of what the path leads to, or -1 when it cannot be examined.
std::intptr_t ModeOf(const std::string& path);

}  // namespace lxu::testing
