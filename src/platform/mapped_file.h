// A file's content mapped read-only into memory, so that a decoder can read an old file of any size
// in place: the pages are the file's own and cost no private memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace lxu::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the regular file at `path`. An error when it cannot be opened or mapped, is not a regular
  // file, or is larger than `max_size` (checked before mapping, so a large file costs no address
  // space). An empty file gives an empty mapping. The mapping shows the file as it is: on POSIX a
  // writer that changes the file meanwhile changes what is read, so callers check the content.
  static Result<MappedFile> Open(const std::string& path, std::uint64_t max_size);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void Release();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lxu::platform
