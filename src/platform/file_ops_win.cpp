#include <windows.h>
// windows.h first: the Windows headers below need it.
#include <fcntl.h>
#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

// Never in another process's way: a file we hold open can still be renamed or deleted.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile/WriteFile call moves at most this much (the calls count in DWORD).
constexpr DWORD kMaxIo = DWORD{1} << 30;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
// Empty rather than INVALID_HANDLE_VALUE when the open failed.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
  void operator()(HANDLE handle) const { FindClose(handle); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

// CreateFileW; on failure the handle is empty and `error` holds the reason (on success it holds
// what the call left, ERROR_ALREADY_EXISTS for OPEN_ALWAYS on an existing file).
UniqueHandle Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                  DWORD& error) {
  const std::wstring wide = Widen(path);
  HANDLE handle =
      CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  error = GetLastError();
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Hands the handle over to a C runtime descriptor in binary mode.
Result<UniqueFd> ToFd(UniqueHandle handle, int flags, const std::string& path) {
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags | _O_BINARY);
  if (fd < 0) return {UniqueFd(), Error("open " + path + ": " + std::strerror(errno))};
  handle.release();
  return {UniqueFd(fd), {}};
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the part of `server\share\...` up to and including the separator after the share.
std::size_t ServerShareLength(std::string_view rest) {
  std::size_t i = 0;
  for (int element = 0; element < 2; ++element) {
    while (i < rest.size() && !IsSeparator(rest[i])) ++i;
    if (i == rest.size()) return i;
    ++i;
  }
  return i;
}

bool IsDriveLetter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Length of the root a path starts with: "C:\", "C:", "\\server\share\", "\\?\C:\",
// "\\?\UNC\server\share\", "\" (the current drive's root), or 0 for a relative path. Nothing is
// created or climbed above it.
std::size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3])) {
      // The device namespace: a drive, "UNC\server\share", or a volume name.
      const std::string_view rest = path.substr(4);
      if (IsDriveLetter(rest)) return 4 + (rest.size() >= 3 && IsSeparator(rest[2]) ? 3 : 2);
      if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
          IsSeparator(rest[3])) {
        return 8 + ServerShareLength(rest.substr(4));
      }
      std::size_t element = 0;
      while (element < rest.size() && !IsSeparator(rest[element])) ++element;
      return 4 + element + (element < rest.size() ? 1 : 0);
    }
    return 2 + ServerShareLength(path.substr(2));
  }
  if (IsDriveLetter(path)) return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (!path.empty() && IsSeparator(path[0])) return 1;
  return 0;
}

// Symbolic links and junctions: what POSIX calls a link. Other reparse points (deduplicated or
// cloud files) hold the content themselves and count as what they look like.
bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// The system keeps one read-only attribute instead of permission bits; reading is always allowed.
std::intptr_t ModeOf(FileType type, DWORD attributes) {
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  switch (type) {
    case FileType::kDirectory:
      return read_only ? 0555 : 0777;
    case FileType::kSymlink:
      return 0777;
    default:
      return read_only ? 0444 : 0666;
  }
}

Result<FileStatus> Examine(const std::string& path, bool follow, std::string_view op) {
  DWORD error = 0;
  // FILE_READ_ATTRIBUTES takes no part in sharing checks, so no other opener can stand in the way;
  // backup semantics let folders open too.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle handle = Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags, error);
  if (!handle) return {{}, PathError(op, path, error)};
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return {{FileType::kOther, 0666, 0}, {}};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return {{}, PathError(op, path, GetLastError())};
  FileStatus status;
  status.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::kDirectory
                                                                        : FileType::kRegular;
  if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // A tag that cannot be read counts as a link: not following is the safe side.
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ||
        IsLinkTag(tag.ReparseTag)) {
      status.type = FileType::kSymlink;
    }
  }
  status.mode = ModeOf(status.type, info.dwFileAttributes);
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::intptr_t>::max());
  status.size = static_cast<std::intptr_t>(std::min(size, kMaxSize));
  return {status, {}};
}

// Read-only is cleared first: the system refuses to delete a read-only entry. It is put back when
// the deletion fails, so a failure changes nothing. Folders (and folder links and junctions, which
// the system keeps as folders) go with RemoveDirectoryW. ERROR_SUCCESS or the reason.
DWORD DeleteEntry(const std::wstring& path, DWORD attributes) {
  constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_TEMPORARY;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) {
    const DWORD writable = attributes & kSettable & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(path.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL);
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD code = GetLastError();
  if (read_only) SetFileAttributesW(path.c_str(), attributes & kSettable);
  return code;
}

bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

struct RawEntry {
  std::string name;
  DWORD attributes = 0;
  DWORD tag = 0;  // the reparse tag, for a reparse point
};

FileType TypeOf(const RawEntry& entry) {
  if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(entry.tag))
    return FileType::kSymlink;
  if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  if ((entry.attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::kOther;
  return FileType::kRegular;
}

std::string Child(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
  return folder + "\\" + name;
}

// The entries of a folder already known to be one, sorted by name.
Result<std::vector<RawEntry>> ReadEntries(const std::string& path) {
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A drive's root has no "." entry: an empty one matches nothing.
    if (code == ERROR_FILE_NOT_FOUND) return {{}, {}};
    return {{}, PathError("open", path, code)};
  }
  UniqueFind holder(found);
  std::vector<RawEntry> entries;
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      const bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      entries.push_back({Narrow(name), data.dwFileAttributes, reparse ? data.dwReserved0 : 0});
    }
    if (!FindNextFileW(found, &data)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return {{}, PathError("readdirent", path, code)};
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

// Deletes everything below the folder `path`, never entering a link or junction. Goes on past
// failures; returns the first.
Error RemoveChildren(const std::string& path) {
  auto listed = ReadEntries(path);
  // Gone in the meantime: nothing left to delete (a file in its place fails at its deletion).
  if (!listed.ok()) return listed.err.IsNotFound() ? Error() : listed.err;
  Error first;
  auto note = [&first](Error err) {
    if (first.ok() && !err.ok()) first = std::move(err);
  };
  for (const RawEntry& entry : listed.value) {
    const std::string child = Child(path, entry.name);
    const bool reparse = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Any reparse point goes as the entry itself: what it leads to may lie outside the tree.
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !reparse) note(RemoveChildren(child));
    const DWORD code = DeleteEntry(Widen(child), entry.attributes);
    if (code != ERROR_SUCCESS && !IsMissing(code)) note(PathError("remove", child, code));
  }
  return first;
}

struct ReparseHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
};
struct LinkNames {
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

}  // namespace

Result<FileStatus> Stat(const std::string& path) { return Examine(path, true, "stat"); }

Result<FileStatus> Lstat(const std::string& path) { return Examine(path, false, "lstat"); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) _close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  DWORD error = 0;
  UniqueHandle handle = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
  if (!handle) return {UniqueFd(), PathError("open", path, error)};
  return ToFd(std::move(handle), _O_RDONLY, path);
}

Result<UniqueFd> OpenForWriting(const std::string& path, std::intptr_t mode) {
  // Without the owner's write bit the new file is read-only; the handle made with it still writes.
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  DWORD error = 0;
  UniqueHandle handle = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, attributes, error);
  if (!handle) return {UniqueFd(), PathError("open", path, error)};
  // A file already there is emptied and keeps its attributes, as it keeps its mode on POSIX.
  if (error == ERROR_ALREADY_EXISTS && !SetEndOfFile(handle.get())) {
    return {UniqueFd(), PathError("truncate", path, GetLastError())};
  }
  return ToFd(std::move(handle), 0, path);
}

Result<UniqueFd> OpenForUpdate(const std::string& path, std::intptr_t mode) {
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  DWORD error = 0;
  UniqueHandle handle = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, attributes, error);
  if (!handle) return {UniqueFd(), PathError("open", path, error)};
  return ToFd(std::move(handle), 0, path);
}

Result<std::intptr_t> ReadSome(int fd, void* buffer, std::intptr_t size) {
  if (size <= 0) return {0, {}};
  const DWORD want = static_cast<std::uintptr_t>(size) > kMaxIo ? kMaxIo : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(HandleOf(fd), buffer, want, &got, nullptr)) {
    const DWORD code = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0, {}};
    return {0, CallError("read", code)};
  }
  return {static_cast<std::intptr_t>(got), {}};
}

Error CopyFileContents(int in, int out) {
  constexpr DWORD kBufferSize = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  const HANDLE from = HandleOf(in);
  const HANDLE to = HandleOf(out);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.get(), kBufferSize, &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};
      return CallError("read", code);
    }
    if (got == 0) return {};
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WriteFile(to, buffer.get() + done, got - done, &wrote, nullptr))
        return CallError("write", GetLastError());
      done += wrote;
    }
  }
}

Error SyncFile(const std::string& path) {
  DWORD error = 0;
  // FlushFileBuffers needs write access.
  UniqueHandle handle = Open(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
  if (!handle && error == ERROR_ACCESS_DENIED) {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // A read-only file refuses write access: lift the attribute for the flush and put it back,
      // so staged read-only files are as durable as the others before they are moved into place.
      if (!SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        return PathError("chmod", path, GetLastError());
      handle = Open(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
      const bool flushed = handle && FlushFileBuffers(handle.get());
      const DWORD flush_error = handle ? GetLastError() : error;
      handle = UniqueHandle();
      if (!SetFileAttributesW(wide.c_str(), attributes)) return PathError("chmod", path, GetLastError());
      if (!flushed) return PathError("flush", path, flush_error);
      return {};
    }
  }
  if (!handle) return PathError("open", path, error);
  if (!FlushFileBuffers(handle.get())) return PathError("flush", path, GetLastError());
  return {};
}

Error SyncWritten(int fd) {
  if (!FlushFileBuffers(HandleOf(fd))) return CallError("flush", GetLastError());
  return {};
}

Error SyncDirectory(const std::string& path) {
  DWORD error = 0;
  UniqueHandle handle =
      Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (!handle) handle = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (!handle) return PathError("open", path, error);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return PathError("open", path, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return PathError("open", path, ERROR_DIRECTORY);
  if (!FlushFileBuffers(handle.get())) {
    const DWORD code = GetLastError();
    // NTFS journals its own metadata, so a folder's entries are safe without a flush of their own;
    // a folder opened without write access, or a file system with no flush for folders, refuses
    // one.
    if (code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_FUNCTION)
      return PathError("flush", path, code);
  }
  return {};
}

Result<std::string> FileSystemName(const std::string& path) {
  const std::wstring wide = Widen(path);
  std::wstring volume(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    return {"", PathError("volume of", path, GetLastError())};
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name,
                             MAX_PATH + 1))
    return {"", PathError("volume information of", path, GetLastError())};
  return {Narrow(name), {}};
}

bool OnSameFileSystem(const std::string& a, const std::string& b) {
  const auto serial_of = [](const std::string& path, DWORD& serial) {
    const std::wstring wide = Widen(path);
    std::wstring volume(MAX_PATH + 1, L'\0');
    return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES &&
           GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size())) &&
           GetVolumeInformationW(volume.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr,
                                 0);
  };
  DWORD first = 0, second = 0;
  return serial_of(a, first) && serial_of(b, second) && first == second;
}

Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path, bool follow_link) {
  Result<FileStatus> status = Examine(path, follow_link, "open");
  if (!status.ok()) return {{}, status.err};
  if (status.value.type == FileType::kSymlink)
    return {{}, Error("open " + path + ": a symbolic link, not followed")};
  if (status.value.type != FileType::kDirectory)
    return {{}, PathError("open", path, ERROR_DIRECTORY)};
  auto listed = ReadEntries(path);
  if (!listed.ok()) return {{}, listed.err};
  std::vector<DirectoryEntry> entries;
  entries.reserve(listed.value.size());
  for (RawEntry& entry : listed.value) entries.push_back({std::move(entry.name), TypeOf(entry)});
  return {std::move(entries), {}};
}

// Folders take no mode: their read-only attribute would only stop deleting them later.
Error CreateDirectories(const std::string& path, std::intptr_t /*mode*/) {
  if (Result<FileStatus> status = Stat(path); status.ok()) {
    if (status.value.type == FileType::kDirectory) return {};
    return PathError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  // The parent: drop trailing separators, then the last element; never above the root.
  const std::size_t root = RootLength(path);
  std::size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > root && !IsSeparator(path[start - 1])) --start;
  std::size_t parent_end = start;
  while (parent_end > root && IsSeparator(path[parent_end - 1])) --parent_end;
  if (parent_end > root) {
    if (Error err = CreateDirectories(path.substr(0, parent_end), 0); !err.ok()) return err;
  }
  const std::wstring wide = Widen(path);
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Made by someone else in the meantime: just as good.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return {};
    }
    return PathError("mkdir", path, code);
  }
  return {};
}

Error RemoveEmptyDirectory(const std::string& path) {
  // RemoveDirectoryW refuses a folder that holds anything.
  if (!RemoveDirectoryW(Widen(path).c_str())) return PathError("remove", path, GetLastError());
  return {};
}

Result<std::uint64_t> AvailableSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  // A share's folder is named with a trailing separator; any other folder takes one as well.
  std::wstring folder = Widen(path);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
    return {0, PathError("free space of", path, GetLastError())};
  return {static_cast<std::uint64_t>(available.QuadPart), {}};
}

Error RemoveFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());  // the link's own, for a link
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathError("remove", path, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Not for folders; the system says why.
    if (DeleteFileW(wide.c_str())) return {};
    return PathError("remove", path, GetLastError());
  }
  if (const DWORD code = DeleteEntry(wide, attributes); code != ERROR_SUCCESS)
    return PathError("remove", path, code);
  return {};
}

Error RemoveTree(const std::string& path) {
  if (path.empty()) return {};
  const std::wstring wide = Widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());  // the link's own, for a link
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (IsMissing(code)) return {};
    return PathError("lstat", path, code);
  }
  Error first;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    first = RemoveChildren(path);
  }
  if (const DWORD code = DeleteEntry(wide, attributes);
      code != ERROR_SUCCESS && !IsMissing(code) && first.ok()) {
    first = PathError("remove", path, code);
  }
  return first;
}

Result<std::string> ReadLink(const std::string& path) {
  DWORD error = 0;
  UniqueHandle handle = Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (!handle) return {"", PathError("readlink", path, error)};
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &got, nullptr)) {
    return {"", PathError("readlink", path, GetLastError())};
  }
  ReparseHeader header{};
  LinkNames names{};
  if (got < sizeof(header) + sizeof(names))
    return {"", Error("readlink " + path + ": reparse data too short")};
  std::memcpy(&header, data.data(), sizeof(header));
  if (!IsLinkTag(header.tag)) return {"", Error("readlink " + path + ": not a symbolic link")};
  std::memcpy(&names, data.data() + sizeof(header), sizeof(names));
  // A symbolic link has a flags word before its names; a junction does not.
  const std::size_t names_at =
      sizeof(header) + sizeof(names) + (header.tag == IO_REPARSE_TAG_SYMLINK ? 4 : 0);
  auto name = [&](WORD offset, WORD length) -> Result<std::wstring> {
    if (names_at + offset + length > got || length % 2 != 0) {
      return {L"", Error("readlink " + path + ": reparse data damaged")};
    }
    std::wstring text(length / 2, L'\0');
    std::memcpy(text.data(), data.data() + names_at + offset, length);
    return {std::move(text), {}};
  };
  // The name shown to people is the target as it was given; the substitute name is the system's
  // form of it ("\??\C:\..."), used only when there is no other.
  Result<std::wstring> target = name(names.print_offset, names.print_length);
  if (target.ok() && target.value.empty()) {
    target = name(names.substitute_offset, names.substitute_length);
    if (target.ok() && target.value.starts_with(L"\\??\\UNC\\")) {
      target.value.replace(0, 8, L"\\\\");
    } else if (target.ok() && target.value.starts_with(L"\\??\\")) {
      target.value.erase(0, 4);
    }
  }
  if (!target.ok()) return {"", target.err};
  return {Narrow(target.value), {}};
}

Error CreateSymlink(const std::string& target, const std::string& path) {
  std::string system_target = target;
  // The system resolves only backslashes inside a link's target.
  std::replace(system_target.begin(), system_target.end(), '/', '\\');
  // The system makes a file link or a folder link; which one follows what the target is now,
  // looked up from the folder the link is in.
  std::string resolved = system_target;
  if (RootLength(target) == 0) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos) resolved = path.substr(0, slash + 1) + system_target;
  }
  const DWORD attributes = GetFileAttributesW(Widen(resolved).c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  const std::wstring link = Widen(path);
  const std::wstring wide_target = Widen(system_target);
  bool made = CreateSymbolicLinkW(link.c_str(), wide_target.c_str(), flags);
  DWORD code = made ? ERROR_SUCCESS : GetLastError();
  if (code == ERROR_INVALID_PARAMETER) {
    // Systems from before developer mode reject the unprivileged flag itself.
    flags &= ~static_cast<DWORD>(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    made = CreateSymbolicLinkW(link.c_str(), wide_target.c_str(), flags);
    code = made ? ERROR_SUCCESS : GetLastError();
  }
  if (!made) return PathError("symlink", path, code);
  // Some emulations report success and make nothing.
  const DWORD link_attributes = GetFileAttributesW(link.c_str());
  if (link_attributes == INVALID_FILE_ATTRIBUTES ||
      (link_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Error("symlink " + path + ": the system reported a link it did not make");
  }
  return {};
}

}  // namespace lxu::platform
