// The file-system calls under the file and directory helpers: examining entries, opening, copying
// content in the kernel, listing, creating and removing trees, and making changes durable.
// Stateless; safe from any task. Errors read "<operation> <path>: <reason>" ("<operation>: <reason>"
// for calls on descriptors); "nothing there" (no such entry, or a path component that is not a
// directory) carries the not-found kind.
// Windows keeps one read-only attribute instead of permission bits: it is read as the write bits
// (files 0666 or 0444, folders 0777 or 0555), and a mode given to create a file counts only for its
// owner's write bit; folders ignore it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace lxu::platform {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
  // Permission bits (0777) and the set-id and sticky bits (07000).
  std::intptr_t mode = 0;
  std::intptr_t size = 0;
};

// Examines the entry a path names, following a symbolic link at the end.
Result<FileStatus> Stat(const std::string& path);
// Examines the entry itself; a symbolic link is reported as a link.
Result<FileStatus> Lstat(const std::string& path);

// An owned file descriptor, closed when dropped; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens a file for reading.
Result<UniqueFd> OpenForReading(const std::string& path);
// Opens a file for reading and writing, created with `mode` (before the umask) when missing and
// truncated when present.
Result<UniqueFd> OpenForWriting(const std::string& path, std::intptr_t mode);
// Opens a file for reading and writing, created with `mode` (before the umask) when missing and
// kept as it is when present: a download continued where an earlier one stopped.
Result<UniqueFd> OpenForUpdate(const std::string& path, std::intptr_t mode);
// Reads up to `size` bytes at the file position; 0 at the end of the file.
Result<std::intptr_t> ReadSome(int fd, void* buffer, std::intptr_t size);

// Copies everything from the position of `in` to its end to the position of `out`, inside the
// kernel where both file systems allow it, otherwise through a buffer. On failure part of the
// content may have been written.
Error CopyFileContents(int in, int out);

// Flushes a file's content and metadata to the device.
Error SyncFile(const std::string& path);
// Flushes what was written through an open file (its content, and its size when it grew); cheaper
// than SyncFile for a file kept open for appending.
Error SyncWritten(int fd);
// Flushes a directory's entries (creations, renames, deletions in it) to the device.
Error SyncDirectory(const std::string& path);
// The type of the file system that holds `path`, as the system names it ("ext4", "xfs", "NTFS").
Result<std::string> FileSystemName(const std::string& path);
// Whether `a` and `b` are held by the same mounted file system (volume); false when either cannot
// be examined.
bool OnSameFileSystem(const std::string& a, const std::string& b);

struct DirectoryEntry {
  std::string name;
  // The entry itself: a symbolic link is kSymlink whatever it points to.
  FileType type = FileType::kOther;
};

// The entries of a directory except "." and "..", in ascending byte order of their names. With
// `follow_link` false, a symbolic link at `path` is not followed (listing it fails).
Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path, bool follow_link);

// Creates the directory and every missing parent with `mode` (before the umask). An existing
// directory is success; an existing entry of another kind is an error.
Error CreateDirectories(const std::string& path, std::intptr_t mode);

// Deletes a file or a symbolic link (never what the link points to); not a directory.
Error RemoveFile(const std::string& path);

// Deletes a directory only when it is empty; an error otherwise (also when it holds anything).
Error RemoveEmptyDirectory(const std::string& path);

// The bytes that the calling process may still write on the file system (volume) that holds
// the folder `path`, quotas and reserved blocks taken into account.
Result<std::uint64_t> AvailableSpace(const std::string& path);

// Deletes the entry and, for a directory, everything below it. Symbolic links are deleted, never
// followed, so nothing outside the tree is touched. Nothing there is success. Deletion goes on past
// entries that cannot be removed; the first failure is returned and what was deleted stays deleted.
Error RemoveTree(const std::string& path);

// The target text of a symbolic link, and creating one.
Result<std::string> ReadLink(const std::string& path);
Error CreateSymlink(const std::string& target, const std::string& path);

}  // namespace lxu::platform
