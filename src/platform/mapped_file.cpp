/*
 * Moves a mapping between objects so that exactly one of them unmaps it.
 */
#include "platform/mapped_file.h"

#include <utility>

namespace lxu::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check, self-assignment would release the mapping it should keep.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { Release(); }

}  // namespace lxu::platform
