/*
 * Maps a regular file through a file handle, a mapping object and a view. Open checks attributes
 * and size before it creates the mapping, and the local handles close on every return. Only the
 * view's address and size pass to the result, and Release unmaps the view.
 */
#include <windows.h>

#include "base/sprintf.h"
#include "platform/mapped_file.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

// Closes its handle at scope end. Both empty values are tested because CreateFileW fails with
// INVALID_HANDLE_VALUE and CreateFileMappingW with null.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

}  // namespace

void MappedFile::Release() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::Open(const std::string& path, std::uint64_t max_size) {
  // Others may read it, not write it, while it is mapped.
  Handle file{CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return {{}, PathError("open", path, GetLastError())};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.h, &info)) {
    return {{}, PathError("stat", path, GetLastError())};
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return {{}, Errorf("map %s: not a regular file", path)};
  }
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296, which a 32-bit size_t
  // cannot hold.
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_size || size > SIZE_MAX) {
    return {{}, Errorf("map %s: %d bytes, more than the %d this build maps", path, size, max_size)};
  }
  Result<MappedFile> result;
  // CreateFileMappingW refuses an empty file, so the empty result is returned before it.
  if (size == 0) return result;
  Handle mapping{CreateFileMappingW(file.h, nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (mapping.h == nullptr) return {{}, PathError("map", path, GetLastError())};
  void* data = MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, 0);
  if (data == nullptr) return {{}, PathError("map view of", path, GetLastError())};
  // The view keeps the mapping and the file open until it is unmapped.
  result.value.data_ = static_cast<const std::uint8_t*>(data);
  result.value.size_ = static_cast<std::size_t>(size);
  return result;
}

}  // namespace lxu::platform
