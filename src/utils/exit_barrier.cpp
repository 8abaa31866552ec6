#include "utils/exit_barrier.h"

namespace lxu {

ExitBarrier::Token& ExitBarrier::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    Release();
    barrier_ = other.barrier_;
    other.barrier_ = nullptr;
  }
  return *this;
}

void ExitBarrier::Token::Release() {
  if (barrier_ == nullptr) return;
  // Notified under the lock: once the count is seen at zero the barrier may be gone.
  std::lock_guard lock(barrier_->mu_);
  --barrier_->held_;
  barrier_->idle_.notify_all();
  barrier_ = nullptr;
}

ExitBarrier::Token ExitBarrier::Hold() {
  std::lock_guard lock(mu_);
  ++held_;
  return Token(this);
}

void ExitBarrier::ExitWhenIdle(const std::function<void()>& exit) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return held_ == 0; });
  exit();
}

int ExitBarrier::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

ExitBarrier& ProcessExitBarrier() {
  static ExitBarrier* const barrier = new ExitBarrier();  // never destroyed: used up to the exit
  return *barrier;
}

}  // namespace lxu
