/*
 * Maps a regular file with mmap and unmaps it with munmap. Open checks type and size on the opened
 * descriptor, not the path, so the checks and the mapping concern the same file. Each outcome
 * after the open ends at the one close.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "platform/errno_error.h"
#include "platform/mapped_file.h"

namespace lxu::platform {

void MappedFile::Release() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::Open(const std::string& path, std::uint64_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", path, errno)};
  struct stat st {};
  // Starts as a successful empty mapping, which a zero-size file keeps, since mmap rejects length
  // 0.
  Result<MappedFile> result;
  if (::fstat(fd, &st) != 0) {
    result.err = PathError("fstat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    result.err = Errorf("map %s: not a regular file", path);
  } else if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    result.err = Errorf("map %s: %d bytes, more than the %d this build maps", path,
                        static_cast<std::int64_t>(st.st_size), max_size);
  } else if (st.st_size > 0) {
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      result.err = PathError("mmap", path, errno);
    } else {
      result.value.data_ = static_cast<const std::uint8_t*>(data);
      result.value.size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  return result;
}

}  // namespace lxu::platform
