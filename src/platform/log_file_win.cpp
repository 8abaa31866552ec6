#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_ops.h"
#include "platform/log_file.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// With FILE_APPEND_DATA and no FILE_WRITE_DATA every write lands at the end of the file, even
// when another writer has appended in the meantime. Sharing lets the rotation rename the file
// while it is open.
Result<int> OpenAppending(const std::string& path, DWORD disposition, DWORD attributes) {
  const std::wstring wide = Widen(path);
  HANDLE handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return {-1, Error("open " + path + ": " + SystemMessage(GetLastError()))};
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    const int code = errno;
    CloseHandle(handle);
    return {-1, Error("open " + path + ": " + std::strerror(code))};
  }
  return {fd, {}};
}

}  // namespace

void AppendFile::Close() {
  if (fd_ >= 0) _close(std::exchange(fd_, -1));
}

Result<AppendFile> AppendFile::OpenExisting(const std::string& path) {
  Result<int> fd = OpenAppending(path, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!fd.ok()) return {AppendFile(), fd.err};
  return {AppendFile(fd.value), {}};
}

Result<AppendFile> AppendFile::Create(const std::string& path, std::uint32_t mode) {
  // The system keeps one read-only attribute in place of permission bits: a mode without the
  // owner's write bit makes a read-only file, and the handle made with it still appends.
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Result<int> fd = OpenAppending(path, CREATE_ALWAYS, attributes);
  if (!fd.ok()) return {AppendFile(), fd.err};
  return {AppendFile(fd.value), {}};
}

Error AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return Error("write: file is not open");
  const HANDLE handle = HandleOf(fd_);
  while (!data.empty()) {
    constexpr std::size_t kMaxIo = std::size_t{1} << 30;
    const DWORD want = static_cast<DWORD>(data.size() > kMaxIo ? kMaxIo : data.size());
    // The end-of-file offset appends whatever access the system granted along with the creation.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD wrote = 0;
    if (!WriteFile(handle, data.data(), want, &wrote, &at_end))
      return CallError("write", GetLastError());
    data.remove_prefix(wrote);
  }
  return {};
}

Error MakeDirectories(const std::string& path, std::uint32_t mode) {
  if (path.empty()) return {};
  // The same walk as the file helpers' ("mkdir <path>: <reason>"); log folders carry no not-found
  // kind.
  if (Error err = CreateDirectories(path, static_cast<std::intptr_t>(mode)); !err.ok())
    return Error(err.message());
  return {};
}

std::chrono::seconds LocalUtcOffset(std::chrono::sys_seconds t) {
  // All in 64 bits through FILETIME: the C runtime's time_t is 32 bits on 32-bit Windows.
  constexpr std::int64_t kUnixEpochIn1601 = 11644473600;
  constexpr std::int64_t kTicksPerSecond = 10000000;
  const std::int64_t seconds = static_cast<std::int64_t>(t.time_since_epoch().count());
  if (seconds < -kUnixEpochIn1601 || seconds > INT64_MAX / kTicksPerSecond - kUnixEpochIn1601) {
    return std::chrono::seconds(0);
  }
  const auto ticks = static_cast<std::uint64_t>((seconds + kUnixEpochIn1601) * kTicksPerSecond);
  FILETIME utc_time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utc_time, &utc)) return std::chrono::seconds(0);
  // The zone's rules for that year, so an old time gets the daylight saving rules of its own year.
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  TIME_ZONE_INFORMATION zone{};
  const bool have_zone = GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID &&
                         GetTimeZoneInformationForYear(utc.wYear, &dynamic, &zone);
  if (!SystemTimeToTzSpecificLocalTime(have_zone ? &zone : nullptr, &utc, &local))
    return std::chrono::seconds(0);
  FILETIME local_time{};
  if (!SystemTimeToFileTime(&local, &local_time)) return std::chrono::seconds(0);
  const std::uint64_t local_ticks =
      (std::uint64_t{local_time.dwHighDateTime} << 32) | local_time.dwLowDateTime;
  return std::chrono::seconds(
      (static_cast<std::int64_t>(local_ticks) - static_cast<std::int64_t>(ticks)) /
      kTicksPerSecond);
}

}  // namespace lxu::platform
