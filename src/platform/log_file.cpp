#include "platform/log_file.h"

#include <utility>

namespace lxu::platform {

// Ownership is the same on every system; opening, writing and closing are in log_file_*.cpp.
AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace lxu::platform
