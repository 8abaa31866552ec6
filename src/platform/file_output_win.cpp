#include <io.h>
#include <windows.h>

#include <string>

#include "platform/file_output.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

Error WriteAll(int fd, const void* data, std::intptr_t size) {
  const HANDLE handle = HandleOf(fd);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // One call moves at most what a DWORD counts; 1 GiB keeps well clear of it.
    constexpr std::intptr_t kMaxIo = std::intptr_t{1} << 30;
    const DWORD want = static_cast<DWORD>(size > kMaxIo ? kMaxIo : size);
    DWORD wrote = 0;
    if (!WriteFile(handle, p, want, &wrote, nullptr)) return CallError("write", GetLastError());
    p += wrote;
    size -= static_cast<std::intptr_t>(wrote);
  }
  return {};
}

Error SetSizeAndPosition(int fd, std::int64_t size) {
  if (size < 0) return Error("SetFilePointerEx: negative size");
  const HANDLE handle = HandleOf(fd);
  LARGE_INTEGER to{};
  to.QuadPart = size;
  if (!SetFilePointerEx(handle, to, nullptr, FILE_BEGIN))
    return CallError("SetFilePointerEx", GetLastError());
  // The end moves to the position; the position stays there for the next write.
  if (!SetEndOfFile(handle)) return CallError("SetEndOfFile", GetLastError());
  return {};
}

// FlushFileBuffers would wait for the device: the flush before the replacement does that.
void StartWriteBack(int) {}

Error SetFileTimes(int fd, std::int64_t seconds) {
  // FILETIME counts 100-nanosecond steps from 1601-01-01 UTC; all in 64 bits, since the C
  // runtime's time_t is 32 bits on 32-bit Windows.
  constexpr std::int64_t kUnixEpochIn1601 = 11644473600;
  constexpr std::int64_t kTicksPerSecond = 10000000;
  constexpr std::int64_t kMaxSeconds = INT64_MAX / kTicksPerSecond - kUnixEpochIn1601;
  if (seconds < -kUnixEpochIn1601 || seconds > kMaxSeconds) {
    return Error("SetFileTime: time " + std::to_string(seconds) + " out of range");
  }
  const auto ticks = static_cast<std::uint64_t>((seconds + kUnixEpochIn1601) * kTicksPerSecond);
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!SetFileTime(HandleOf(fd), nullptr, &time, &time))
    return CallError("SetFileTime", GetLastError());
  return {};
}

}  // namespace lxu::platform
