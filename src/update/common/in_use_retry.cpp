/*
 * Repeats a mode change, rename or removal while it fails because the file is in use, pausing
 * between tries. The three methods pass their call on the inner operations to Retry, which holds
 * the only loop.
 */
#include "update/common/in_use_retry.h"

#include <thread>

#include "base/logger.h"

namespace lxu {

InUseRetryOps::InUseRetryOps(platform::ReplaceFileOps& inner, Sleep sleep)
    : inner_(inner), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

Error InUseRetryOps::SetMode(const std::string& path, std::intptr_t mode) {
  return Retry([&] { return inner_.SetMode(path, mode); });
}

Error InUseRetryOps::Rename(const std::string& from, const std::string& to) {
  return Retry([&] { return inner_.Rename(from, to); });
}

Error InUseRetryOps::Remove(const std::string& path) {
  return Retry([&] { return inner_.Remove(path); });
}

Error InUseRetryOps::Retry(const std::function<Error()>& call) {
  Error err = call();
  // Three delays, for example, would allow four calls; the last call's error is returned even if
  // still in use.
  for (const std::chrono::milliseconds delay : kInUseRetryDelays) {
    if (!err.IsInUse()) break;
    Log().Warnf("file in use, retrying in %d ms: %v", static_cast<std::int64_t>(delay.count()),
                err);
    sleep_(delay);
    err = call();
  }
  return err;
}

}  // namespace lxu
