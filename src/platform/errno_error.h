// Errors from errno codes, for the *_posix.cpp files only (win_text.h has the Win32 forms).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace lxu::platform {

// "<op> <path>: <reason>"; a missing entry, or a file where a directory was expected on the way,
// carries the not-found kind: nothing is there.
inline Error PathError(std::string_view op, const std::string& path, int code) {
  std::string message = std::string(op) + " " + path + ": " + std::generic_category().message(code);
  if (code == ENOENT || code == ENOTDIR) return Error::NotFound(std::move(message));
  return Error(std::move(message));
}

// "<op>: <reason>", for calls on descriptors.
inline Error CallError(std::string_view op, int code) {
  return Error(std::string(op) + ": " + std::generic_category().message(code));
}

}  // namespace lxu::platform
