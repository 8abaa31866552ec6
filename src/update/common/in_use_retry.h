// The file-system calls of a replacement run with a few bounded retries when a file is in use:
// on Windows a virus scanner, an indexer or a stray process that holds a file open without delete
// sharing makes a rename or delete fail for a moment. Only errors of the in-use kind are retried;
// the POSIX calls never report it, so there the calls behave exactly as the wrapped ones.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/replace_file_ops.h"

namespace lxu {

// Waits between the tries of one call: about 3.5 s in all, enough for a scan to let go and short
// enough that a file held for good fails the run soon.
inline constexpr std::array<std::chrono::milliseconds, 6> kInUseRetryDelays{
    std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};

class InUseRetryOps final : public platform::ReplaceFileOps {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // `inner` must outlive this object. An empty `sleep` sleeps for real.
  explicit InUseRetryOps(platform::ReplaceFileOps& inner, Sleep sleep = {});

  Result<std::intptr_t> Mode(const std::string& path) override { return inner_.Mode(path); }
  // Each is tried once more after every delay while it fails with the in-use kind; each retry is
  // logged at Warn. The last error is returned.
  Error SetMode(const std::string& path, std::intptr_t mode) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;

 private:
  Error Retry(const std::function<Error()>& call);

  platform::ReplaceFileOps& inner_;
  Sleep sleep_;
};

}  // namespace lxu
