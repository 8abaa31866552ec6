// Keeps the process from ending in the middle of a file replacement: the replacement (and its
// rollback) holds a token, and the one path that ends the process on its own (a failed keep-alive)
// waits until no token is held.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace lxu {

class ExitBarrier {
 public:
  // Held for as long as the installation must not be left half replaced. Move-only; released on
  // destruction.
  class [[nodiscard]] Token {
   public:
    Token() = default;
    ~Token() { Release(); }
    Token(Token&& other) noexcept : barrier_(other.barrier_) { other.barrier_ = nullptr; }
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    bool held() const { return barrier_ != nullptr; }
    void Release();

   private:
    friend class ExitBarrier;
    explicit Token(ExitBarrier* barrier) : barrier_(barrier) {}
    ExitBarrier* barrier_ = nullptr;
  };

  ExitBarrier() = default;
  ExitBarrier(const ExitBarrier&) = delete;
  ExitBarrier& operator=(const ExitBarrier&) = delete;

  // Takes a token. Tokens may be held by several tasks, and again by a task that holds one. Blocks
  // only while ExitWhenIdle is running `exit`.
  Token Hold();

  // Waits until no token is held, then runs `exit` (which normally ends the process) while keeping
  // new tokens out, so that no replacement can begin between the check and the end.
  void ExitWhenIdle(const std::function<void()>& exit);

  // Tokens held now.
  int held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int held_ = 0;
};

// The process's barrier: held by the file replacement, waited on by the keep-alive.
ExitBarrier& ProcessExitBarrier();

}  // namespace lxu
