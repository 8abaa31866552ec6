// File calls of the replacement that fail on a chosen call: the real calls otherwise, so a test
// can break a rename or a mode change in the middle of a run and check what is left on disk.
#pragma once

#include <cstdint>
#include <string>

#include "platform/replace_file_ops.h"

namespace lxu::testing {

class FailingFileOps : public platform::ReplaceFileOps {
 public:
  enum class Call { kNone, kMode, kSetMode, kRename, kRemove };

  // `times` calls of `call` from the `nth` (counted from 1) on fail with the error
  // "injected failure" of `kind`; `nth` 0 fails every one.
  void FailOn(Call call, std::intptr_t nth, std::intptr_t times = 1,
              Error::Kind kind = Error::Kind::kOther) {
    fail_call_ = call;
    fail_nth_ = nth;
    fail_times_ = times;
    fail_kind_ = kind;
  }

  std::intptr_t count(Call call) const { return counts_[static_cast<int>(call)]; }

  Result<std::intptr_t> Mode(const std::string& path) override {
    if (Fails(Call::kMode)) return {0, Injected()};
    return ReplaceFileOps::Mode(path);
  }
  Error SetMode(const std::string& path, std::intptr_t mode) override {
    if (Fails(Call::kSetMode)) return Injected();
    return ReplaceFileOps::SetMode(path, mode);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (Fails(Call::kRename)) return Injected();
    return ReplaceFileOps::Rename(from, to);
  }
  Error Remove(const std::string& path) override {
    if (Fails(Call::kRemove)) return Injected();
    return ReplaceFileOps::Remove(path);
  }

 private:
  Error Injected() const { return Error(fail_kind_, "injected failure"); }
  bool Fails(Call call) {
    const std::intptr_t n = ++counts_[static_cast<int>(call)];
    return call == fail_call_ &&
           (fail_nth_ == 0 || (n >= fail_nth_ && n < fail_nth_ + fail_times_));
  }

  Call fail_call_ = Call::kNone;
  std::intptr_t fail_nth_ = 0;
  std::intptr_t fail_times_ = 1;
  Error::Kind fail_kind_ = Error::Kind::kOther;
  std::intptr_t counts_[5] = {};
};

}  // namespace lxu::testing
