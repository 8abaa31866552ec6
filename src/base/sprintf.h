// printf-style formatting with the placeholders the log texts use: %s, %d, %v and %t take the next
// value in its default form (an Error as its message or "<nil>", a bool as true/false), %w takes an
// Error like %v, and %% is a percent sign. Keeping the texts in this form keeps them greppable.
#pragma once

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu {

namespace detail {
std::string SprintfImpl(std::string_view format, const std::string* args, size_t count);

template <class T>
std::string ToText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return fmt::format("{}", value);
  }
}
}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::SprintfImpl(format, nullptr, 0);
  } else {
    const std::array<std::string, sizeof...(Args)> texts{detail::ToText(args)...};
    return detail::SprintfImpl(format, texts.data(), texts.size());
  }
}

namespace detail {
inline const Error* FirstError() { return nullptr; }
template <class First, class... Rest>
const Error* FirstError(const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<First, Error>) {
    return &first;
  } else {
    return FirstError(rest...);
  }
}
}  // namespace detail

// An error whose message is the formatted text. When the format holds %w, the first Error argument
// becomes the cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string message = Sprintf(format, args...);
  const Error* cause = detail::FirstError(args...);
  if (format.find("%w") == std::string_view::npos || cause == nullptr) return Error(std::move(message));
  return Error(std::move(message), *cause);
}

}  // namespace lxu
