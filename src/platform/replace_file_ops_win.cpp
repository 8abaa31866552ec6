#include <windows.h>

#include <memory>
#include <string>

#include "platform/file_ops.h"
#include "platform/kill_point.h"
#include "platform/replace_file_ops.h"
#include "platform/win_text.h"

namespace lxu::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

Result<std::intptr_t> ReplaceFileOps::Mode(const std::string& path) {
  // The system keeps a read-only attribute, which Stat reads as the write bits.
  Result<FileStatus> status = Stat(path);
  if (!status.ok()) return {0, status.err};
  return {status.value.mode, {}};
}

Error ReplaceFileOps::SetMode(const std::string& path, std::intptr_t mode) {
  KillPoint();
  // Only the owner's write bit has a counterpart: the read-only attribute. The handle follows a
  // link, as Mode does; changing attributes needs no write access to the content, so a read-only
  // file opens for it.
  const std::wstring wide = Widen(path);
  HANDLE raw = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return PathError("chmod", path, GetLastError());
  const UniqueHandle handle(raw);
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(raw, FileBasicInfo, &info, sizeof(info))) {
    return PathError("chmod", path, GetLastError());
  }
  DWORD attributes = info.FileAttributes;
  if ((mode & kOwnerWrite) != 0) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (attributes == info.FileAttributes) return {};
  // Only these may be set; the rest (folder, reparse point, compression) the system keeps itself.
  constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_TEMPORARY;
  attributes &= kSettable;
  // Zero times leave the times alone; zero attributes would too, so "none left" is NORMAL.
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(raw, FileBasicInfo, &change, sizeof(change))) {
    return PathError("chmod", path, GetLastError());
  }
  return {};
}

Error ReplaceFileOps::Rename(const std::string& from, const std::string& to) {
  KillPoint();
  const std::wstring wide_from = Widen(from);
  const std::wstring wide_to = Widen(to);
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    const Error::Kind kind = missing             ? Error::Kind::kNotFound
                             : IsInUseCode(code) ? Error::Kind::kInUse
                                                 : Error::Kind::kOther;
    return Error(kind, "rename " + from + " " + to + ": " + SystemMessage(code));
  }
  return {};
}

Error ReplaceFileOps::Remove(const std::string& path) {
  KillPoint();
  const std::wstring wide = Widen(path);
  // A link to a folder, or a junction, is a folder to the system and goes with RemoveDirectoryW.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES &&
                           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!(folder_link ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str()))) {
    return PathError("remove", path, GetLastError());
  }
  return {};
}

ReplaceFileOps& DefaultReplaceFileOps() {
  static ReplaceFileOps ops;
  return ops;
}

}  // namespace lxu::platform
