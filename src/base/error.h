// Errors as values: an `Error` is empty (no error) by default, or carries a message, a kind and an
// optional cause, the error it wraps. It formats as its message, or "<nil>" when empty, which is
// exactly what the log lines' %v and %s need.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lxu {

class [[nodiscard]] Error {
 public:
  // kInUse: another process holds the file open in a way that forbids the step (Windows sharing
  // and lock violations, access denied); such holds are usually brief.
  enum class Kind { kNone, kOther, kNotFound, kInUse };

  // No error.
  Error() = default;
  // An error with this message.
  explicit Error(std::string message) : kind_(Kind::kOther), message_(std::move(message)) {}
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error NotFound(std::string message) { return Error(Kind::kNotFound, std::move(message)); }

  // The "%w" wrapping: `message` already holds the cause's text; the cause stays reachable through
  // cause() and lends its kind. An empty cause gives a plain error.
  Error(std::string message, Error cause) : kind_(Kind::kOther), message_(std::move(message)) {
    if (!cause.ok()) {
      kind_ = cause.kind_;
      cause_ = std::make_shared<const Error>(std::move(cause));
    }
  }
  // Shorthand for the common "<prefix>%w" form.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string message = std::string(prefix) + cause.ToString();
    return Error(std::move(message), std::move(cause));
  }

  bool ok() const { return kind_ == Kind::kNone; }
  bool IsNotFound() const { return kind_ == Kind::kNotFound; }
  bool IsInUse() const { return kind_ == Kind::kInUse; }
  Kind kind() const { return kind_; }
  // The message; empty for no error.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The message, or "<nil>" for no error.
  std::string ToString() const { return ok() ? std::string("<nil>") : message_; }

  // Marks an error as deliberately not looked at.
  void IgnoreError() const {}

 private:
  Kind kind_ = Kind::kNone;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value together with an error; some operations return both (a default value with the error, or
// a meaningful value beside an error), so this is not an either/or type.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

}  // namespace lxu

template <>
struct fmt::formatter<lxu::Error> : fmt::formatter<std::string_view> {
  auto format(const lxu::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>")
                                                           : std::string_view(e.message()),
                                                    ctx);
  }
};
