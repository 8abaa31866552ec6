/*
 * Wraps POSIX file calls so that failures come back as Error values built from errno instead of
 * exceptions. Descriptors travel in UniqueFd and directory streams in UniqueDir, which close them
 * on every return path. Listing and tree removal share ReadEntries, which takes over a descriptor
 * and returns a sorted snapshot; removal then works relative to the still open directory. Opens go
 * through OpenRetrying, except in the removal recursion, which needs openat. Because errno is
 * overwritten by later calls, it is read or saved right after the call that failed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/errno_error.h"
#include "platform/file_ops.h"

namespace lxu::platform {
namespace {

// Sockets, pipes and devices all become kOther. kSymlink can only come out when the mode was read
// without following links.
FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileStatus StatusOf(const struct stat& st) {
  // The mask drops the file type bits and keeps permissions with set-id and sticky bits: 0100640
  // becomes 0640.
  return {TypeOf(st.st_mode), static_cast<std::intptr_t>(st.st_mode & 07777), static_cast<std::intptr_t>(st.st_size)};
}

// Takes the type from the directory entry where it is given, which saves a stat call per name.
FileType TypeOfDirent(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDirectory;
    case DT_LNK: return FileType::kSymlink;
    case DT_UNKNOWN: break;
    default: return FileType::kOther;
  }
  // Some file systems do not fill in the type.
  struct stat st {};
  // Links must show up as links here, since RemoveChildren descends into whatever is called a
  // directory. An entry that cannot be examined stays in the listing as kOther.
  if (fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileType::kOther;
  return TypeOf(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// `mode` matters only with O_CREAT. On failure errno is still that of the last open, and callers
// build their error from it.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads the names below an open directory; the directory descriptor passes to the result.
Result<std::vector<DirectoryEntry>> ReadEntries(int fd, const std::string& path, UniqueDir& holder) {
  // On success the stream owns `fd` and closes it; on failure it still belongs to this function,
  // which closes it below.
  holder.reset(fdopendir(fd));
  if (!holder) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return {{}, PathError("fdopendir", path, code)};
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because TypeOfDirent may have left a value there.
    errno = 0;
    const dirent* entry = readdir(holder.get());
    if (entry == nullptr) {
      if (errno != 0) return {{}, PathError("readdirent", path, errno)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied, as the next readdir may reuse the entry's memory.
    entries.push_back({std::string(name), TypeOfDirent(dirfd(holder.get()), *entry)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

// Deletes everything below the open directory `fd` (owned by the call), never following links.
// Goes on past failures; returns the first.
Error RemoveChildren(int fd, const std::string& path) {
  // Keeps the directory open until the loop is done: `dir_fd` belongs to it, and the openat and
  // unlinkat calls resolve names against it. `child` serves only recursion and messages.
  UniqueDir holder;
  auto listed = ReadEntries(fd, path, holder);
  if (!listed.ok()) return listed.err;
  const int dir_fd = dirfd(holder.get());
  Error first;
  auto note = [&first](Error err) {
    if (first.ok() && !err.ok()) first = std::move(err);
  };
  for (const DirectoryEntry& entry : listed.value) {
    const std::string child = path + "/" + entry.name;
    if (entry.type == FileType::kDirectory) {
      // Should the directory have been replaced by a link since it was listed, O_NOFOLLOW makes
      // the open fail instead of leading out of the tree.
      const int child_fd = openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd >= 0) {
        // Hands over `child_fd`. Each level of nesting keeps one descriptor open until its
        // children are done.
        note(RemoveChildren(child_fd, child));
      } else if (errno != ENOENT) {
        note(PathError("open", child, errno));
      }
      // Tried even when something below failed. The resulting "not empty" error is then dropped by
      // `note`, so the deeper cause is what gets reported. ENOENT means the entry is already gone,
      // which is the wanted state.
      if (unlinkat(dir_fd, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(PathError("unlinkat", child, errno));
      }
    } else if (unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      note(PathError("unlinkat", child, errno));
    }
  }
  return first;
}

// Errors after which plain reading and writing may still work, such as different file systems or a
// pipe. A descriptor that is really unusable fails again in the read/write loop and is reported
// there; other codes, such as a full disk, end the copy at once.
bool KernelCopyUnsupported(int code) {
  return code == EXDEV || code == ENOSYS || code == EINVAL || code == EOPNOTSUPP || code == ENOTSUP ||
         code == EBADF;
}

}  // namespace

Result<FileStatus> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, PathError("stat", path, errno)};
  return {StatusOf(st), {}};
}

Result<FileStatus> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{}, PathError("lstat", path, errno)};
  return {StatusOf(st), {}};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // 0 is a valid descriptor, so emptiness is -1 and the test is `>= 0`.
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {UniqueFd(), PathError("open", path, errno)};
  return {UniqueFd(fd), {}};
}

Result<UniqueFd> OpenForWriting(const std::string& path, std::intptr_t mode) {
  // An existing file is emptied but keeps its mode; `mode`, reduced by the umask, applies only to
  // a new one.
  const int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return {UniqueFd(), PathError("open", path, errno)};
  return {UniqueFd(fd), {}};
}

Result<UniqueFd> OpenForUpdate(const std::string& path, std::intptr_t mode) {
  // No O_TRUNC: existing content stays and the position starts at 0, so writing without seeking
  // overwrites from the beginning.
  const int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return {UniqueFd(), PathError("open", path, errno)};
  return {UniqueFd(fd), {}};
}

// May return fewer bytes than asked for; 0 for a positive `size` means the end. `size` must not be
// negative, as it is cast to an unsigned type.
Result<std::intptr_t> ReadSome(int fd, void* buffer, std::intptr_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n >= 0) return {static_cast<std::intptr_t>(n), {}};
    if (errno != EINTR) return {0, CallError("read", errno)};
  }
}

Error CopyFileContents(int in, int out) {
  // Large requests let the kernel copy (or share extents) without coming back to us.
  constexpr size_t kKernelChunk = size_t{1} << 30;
  bool first = true;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so copying
    // starts wherever the caller left them.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) {
      // After progress, 0 is the end of the input. As the very first answer it proves nothing, so
      // the loop below does one read to find out.
      if (!first) return {};
      // Files of virtual file systems report no size and copy nothing here; reading tells for sure.
      break;
    }
    if (errno == EINTR) continue;
    if (!KernelCopyUnsupported(errno)) return CallError("copy_file_range", errno);
    break;
  }
  // The file positions have advanced past whatever the kernel copied, so this goes on from there.
  constexpr size_t kBufferSize = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kBufferSize);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return CallError("read", errno);
    }
    // write may take only part: if 100000 of 262144 bytes go out, the next round sends the
    // remaining 162144 from offset 100000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return CallError("write", errno);
      }
      done += w;
    }
  }
}

Error SyncFile(const std::string& path) {
  UniqueFd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  if (fsync(fd.get()) != 0) return PathError("fsync", path, errno);
  return {};
}

Error SyncWritten(int fd) {
  // fdatasync skips only the metadata a later read does not need (times); a grown size is flushed.
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return CallError("fdatasync", errno);
  }
  return {};
}

// Makes names created, renamed or removed in the directory durable, which syncing the file itself
// does not guarantee. O_DIRECTORY makes other kinds of file fail at the open.
Error SyncDirectory(const std::string& path) {
  UniqueFd fd(OpenRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  if (fsync(fd.get()) != 0) return PathError("fsync", path, errno);
  return {};
}

Result<std::string> FileSystemName(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {"", PathError("stat", path, errno)};
#ifdef __linux__
  // Each line: id, parent id, major:minor of the device, root, mount point, options, optional
  // fields, "-", then the file system type.
  const std::string device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, field;
    // Mounts are matched by device number, not by path. Several lines may share a device, but they
    // also share the type, so the first will do.
    if (!(fields >> id >> parent >> numbers) || numbers != device) continue;
    // The number of optional fields varies, hence the scan. In `25 30 0:23 / /proc rw shared:5 -
    // proc proc rw` it stops at "-" and the next field gives "proc".
    while (fields >> field && field != "-") {
    }
    if (fields >> field) return {field, {}};
  }
  return {"", Error("file system of " + path + ": its device " + device + " is not mounted")};
#else
  return {"", Error("file system of " + path + ": not known on this system")};
#endif
}

bool OnSameFileSystem(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev;
}

Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path, bool follow_link) {
  // O_NOFOLLOW concerns only the last element of the path; links further up are still followed.
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return {{}, PathError("open", path, errno)};
  UniqueDir holder;
  return ReadEntries(fd, path, holder);
}

Error CreateDirectories(const std::string& path, std::intptr_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded, so errno holds no reason and ENOTDIR is supplied.
    return PathError("mkdir", path, ENOTDIR);
  }
  // The parent: drop trailing separators, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // For "a/b/c/", `end` is 5 and `start` is 4, so the parent is "a/b". With "x" or "/x" `start` is
  // 0 or 1: there is no parent to make, and the recursion ends.
  if (start > 1) {
    if (Error err = CreateDirectories(path.substr(0, start - 1), mode); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int code = errno;
    // Made by someone else in the meantime: just as good.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, code);
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Error RemoveEmptyDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Result<std::uint64_t> AvailableSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {0, PathError("statvfs", path, errno)};
  // Blocks open to unprivileged users times the fragment size. Both are widened first: 2000000
  // blocks of 4096 bytes already exceed 32 bits.
  return {static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize), {}};
}

Error RemoveTree(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  // lstat, so a link to a directory is unlinked below and never entered.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    return {};
  }
  Error first;
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    first = RemoveChildren(fd, path);
  } else {
    first = PathError("open", path, errno);
  }
  // Runs even after a failure below, but its own error counts only if there was none before.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first.ok()) first = PathError("remove", path, errno);
  return first;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {"", PathError("readlink", path, errno)};
    // readlink cuts long targets silently, so a completely filled buffer may be incomplete. A
    // 600-byte target fills 256 and 512 bytes, then fits in 1024.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return {std::move(buffer), {}};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The target is stored as given and need not exist; an existing `path` is an error, not replaced.
Error CreateSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return PathError("symlink", path, errno);
  return {};
}

}  // namespace lxu::platform
