// Errors as values inside the launcher: a failed operation carries its text, a successful one
// nothing. The launcher shares no code with LxUpdater, so it has this small type of its own.
#pragma once

#include <string>
#include <utility>

namespace launcher {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error Failure(std::string message) {
    Error err;
    err.failed_ = true;
    err.message_ = std::move(message);
    return err;
  }

  // True when the operation failed.
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// A value together with an error; when `err` is set the value is empty.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace launcher
