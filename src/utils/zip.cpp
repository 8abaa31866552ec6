#include "utils/zip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "platform/file_ops.h"
#include "platform/file_output.h"
#include "platform/system_paths.h"
#include "utils/directory_wrapper.h"
#include "utils/path.h"

namespace lxu::zip_wrapper {
namespace {

struct ArchiveCloser {
  // Opened read-only: nothing to write back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryReader = std::unique_ptr<zip_file_t, EntryCloser>;

// Large enough to keep the per-call overhead of the decompression layers small, small enough that
// the buffer and the inflate window stay in the CPU's cache while the kernel copies the buffer into
// the output file (64 KiB unpacked a 256 MiB entry about 15 % faster than 256 KiB).
constexpr std::size_t kCopyBufferSize = 64 * 1024;

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The permission bits an entry's header gives: the Unix mode for archives made on Unix or macOS,
// 0666 less the write bits of a read-only entry for MS-DOS/FAT/VFAT/NTFS ones. Set-id and sticky
// bits from a downloaded archive are never honoured.
std::intptr_t EntryMode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return 0666;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return static_cast<std::intptr_t>((attributes >> 16) & 0777);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      // Bit 0 is the MS-DOS read-only attribute.
      return (attributes & 0x01) != 0 ? 0444 : 0666;
    default:
      // A maker whose attributes mean nothing here: an ordinary file.
      return 0666;
  }
}

constexpr bool kWindows = platform::kPathSeparator == '\\';

// True when `path` (the entry `name` joined onto the target folder, cleaned) is `base` itself or
// lies below it.
bool Inside(const std::string& base, const std::string& name, const std::string& path,
            bool allow_equal) {
  if constexpr (kWindows) {
    // Drives, devices, streams and stripped trailing dots are more than cleaning can see.
    if (WindowsUnsafeRelative(name)) return false;
  }
  if (SamePathText(path, base)) return allow_equal;
  if (base == ".") {
    // A relative target: cleaning has dropped the leading "./" from every path below it.
    const bool climbs =
        path == ".." || path.starts_with(std::string("..") + platform::kPathSeparator);
    return !climbs && !path.empty() && path.front() != platform::kPathSeparator;
  }
  std::string prefix = base;
  if (prefix.empty() || prefix.back() != platform::kPathSeparator)
    prefix.push_back(platform::kPathSeparator);
  return path.size() > prefix.size() &&
         SamePathText(std::string_view(path).substr(0, prefix.size()), prefix);
}

// Logs the failure's line, or hands it to a caller that logs for itself (`line` not null).
Error Fail(const char* format, const std::string& text, std::string* line = nullptr) {
  if (line != nullptr) {
    *line = Sprintf(format, text);
  } else {
    Log().Errorf(format, text);
  }
  return Error(text);
}

// The size an entry's central-directory header declares; an entry that declares none may write
// nothing.
std::uint64_t DeclaredSize(const zip_stat_t& stat) {
  return (stat.valid & ZIP_STAT_SIZE) != 0 ? static_cast<std::uint64_t>(stat.size) : 0;
}

// The most bytes an entry may unpack to: its declared size, and for the expected entry no more
// than the caller's size either.
std::uint64_t EntryLimit(const zip_stat_t& stat, bool expected, std::int64_t expected_size) {
  std::uint64_t limit = DeclaredSize(stat);
  if (expected && expected_size >= 0)
    limit = std::min(limit, static_cast<std::uint64_t>(expected_size));
  return limit;
}

// Whether `output` is the output of the entry the caller expects.
bool IsExpected(const UnzipBounds& bounds, const std::string& output) {
  // Windows callers may spell the same path with the other separator.
  return !bounds.expected.empty() &&
         SamePathText(directory_wrapper::Clean(output), directory_wrapper::Clean(bounds.expected));
}

// One central-directory entry as Unzip sees it.
struct EntryPlace {
  zip_stat_t stat;
  std::string name;
  bool is_folder = false;
  std::string destination;
  std::string output;  // file entries: the destination and the suffix
};

bool ReadEntry(zip_t* archive, zip_uint64_t index, const std::string& folder,
               const std::string& suffix, EntryPlace& entry) {
  zip_stat_init(&entry.stat);
  // Names as stored: packages made on other systems keep their own encoding.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &entry.stat) != 0 ||
      (entry.stat.valid & ZIP_STAT_NAME) == 0) {
    return false;
  }
  entry.name = entry.stat.name;
  entry.is_folder = !entry.name.empty() && entry.name.back() == '/';
  entry.destination = directory_wrapper::Join(folder, entry.name);
  if (!entry.is_folder) entry.output = Sprintf("%s%s", entry.destination, suffix);
  return true;
}

// The folders from `base` (exclusive) down to `path` that do not exist yet, parents first.
std::vector<std::string> MissingFolders(const std::string& base, std::string path) {
  std::vector<std::string> missing;
  while (!path.empty() && !SamePathText(directory_wrapper::Clean(path), base) &&
         platform::Lstat(path).err.IsNotFound()) {
    missing.insert(missing.begin(), path);
    const std::string parent = directory_wrapper::Dir(path);
    if (parent == path) break;
    path = parent;
  }
  return missing;
}

// Writes one file entry to `output`, at most `limit` bytes; with `digests`, feeds them the bytes
// as they are written; with `written`, records the file and counts its bytes; with `line`, the
// failure's line goes there instead of the log.
Error UnzipFile(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                const std::string& output, std::uint64_t limit, std::vector<char>& buffer,
                hash_wrapper::DigestStream* digests = nullptr, std::string* line = nullptr,
                UnzipWritten* written = nullptr) {
  // A read-only output from an earlier call cannot be opened for writing; replace it instead.
  if (Result<platform::FileStatus> existing = platform::Lstat(output);
      existing.ok() && existing.value.type == platform::FileType::kRegular &&
      (existing.value.mode & 0200) == 0) {
    platform::RemoveFile(output).IgnoreError();  // an open failure below reports what is wrong
  }
  Result<platform::UniqueFd> file = platform::OpenForWriting(output, EntryMode(archive, index));
  if (!file.ok()) return Fail("error opening or creating file: %s", file.err.message(), line);
  if (written != nullptr) written->files.push_back(output);

  EntryReader reader(zip_fopen_index(archive, index, 0));
  if (!reader) return Fail("error opening zip entry: %s", zip_strerror(archive), line);

  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(reader.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return Fail("error copying zip entry to file: %s", zip_file_strerror(reader.get()), line);
    }
    if (n == 0) break;
    // The limit is all the disk this entry gets: data that inflates past it is refused before
    // the excess is written (the header's size is the archive's own claim; CRC-32 comes too late).
    if (static_cast<std::uint64_t>(n) > limit - total) {
      return Fail("error copying zip entry to file: %s",
                  Sprintf("%s unpacks to more than %d bytes", stat.name, limit), line);
    }
    if (Error err =
            platform::WriteAll(file.value.get(), buffer.data(), static_cast<std::intptr_t>(n));
        !err.ok()) {
      return Fail("error copying zip entry to file: %s", err.message(), line);
    }
    total += static_cast<std::uint64_t>(n);
    if (written != nullptr) written->bytes += static_cast<std::uint64_t>(n);
    if (digests != nullptr) digests->Update(buffer.data(), static_cast<std::size_t>(n));
  }
  // The staged file is flushed before it replaces anything; starting now overlaps that with
  // the unpacking still to come.
  platform::StartWriteBack(file.value.get());

  if ((stat.valid & ZIP_STAT_MTIME) != 0) {
    if (Error err = platform::SetFileTimes(file.value.get(), static_cast<std::int64_t>(stat.mtime));
        !err.ok()) {
      return Fail("error setting file modification time: %s", err.message(), line);
    }
  }
  return {};
}

// An expected entry that declares more than the caller allows is refused before its output is
// opened, so that a good file already there stays as it is.
Error CheckDeclared(const EntryPlace& entry, bool expected, std::int64_t expected_size,
                    std::string* line = nullptr) {
  if (!expected || expected_size < 0 ||
      DeclaredSize(entry.stat) <= static_cast<std::uint64_t>(expected_size))
    return {};
  return Fail("zip entry larger than expected: %s",
              Sprintf("%s declares %d bytes, %d expected", entry.name, DeclaredSize(entry.stat),
                      expected_size),
              line);
}

}  // namespace

Error Unzip(const std::string& archive_path, const std::string& target, const std::string& suffix,
            const UnzipBounds& bounds, UnzipWritten* written) {
  if (target.empty()) return Error("unzip: the target folder is empty");
  const std::string folder = directory_wrapper::EnsureSeparator(target);
  const std::string base = directory_wrapper::Clean(folder);

  int code = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) return Error("open zip archive " + archive_path + ": " + ZipErrorText(code));

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (bounds.only_expected) {
    // Decided over the whole directory before anything is written.
    for (zip_int64_t i = 0; i < count; ++i) {
      EntryPlace entry;
      if (!ReadEntry(archive.get(), static_cast<zip_uint64_t>(i), folder, suffix, entry))
        return Fail("error reading zip entry: %s", zip_strerror(archive.get()));
      if (entry.is_folder || !IsExpected(bounds, entry.output))
        return Fail("zip entry not expected in the package: %s", entry.name);
    }
  }
  std::vector<char> buffer;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    EntryPlace entry;
    if (!ReadEntry(archive.get(), index, folder, suffix, entry))
      return Fail("error reading zip entry: %s", zip_strerror(archive.get()));

    if (!Inside(base, entry.name, entry.destination, entry.is_folder)) {
      return Fail("zip entry outside the target folder: %s", entry.name);
    }
    if (entry.is_folder) {
      std::vector<std::string> missing;
      if (written != nullptr) missing = MissingFolders(base, entry.destination);
      if (Error err = platform::CreateDirectories(entry.destination, 0755); !err.ok()) {
        return Fail("error creating directory: %s", err.message());
      }
      if (written != nullptr)
        written->folders.insert(written->folders.end(), missing.begin(), missing.end());
      continue;
    }
    const bool expected = IsExpected(bounds, entry.output);
    if (Error err = CheckDeclared(entry, expected, bounds.expected_size); !err.ok()) return err;
    if (buffer.empty()) buffer.resize(kCopyBufferSize);
    if (Error err = UnzipFile(archive.get(), index, entry.stat, entry.output,
                              EntryLimit(entry.stat, expected, bounds.expected_size), buffer,
                              nullptr, nullptr, written);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

std::uint64_t UnzipBound(const std::string& archive_path, const std::string& target,
                         const std::string& suffix, const UnzipBounds& bounds) {
  if (target.empty()) return 0;
  const std::string folder = directory_wrapper::EnsureSeparator(target);
  int code = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) return 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    EntryPlace entry;
    if (!ReadEntry(archive.get(), static_cast<zip_uint64_t>(i), folder, suffix, entry))
      return total;  // Unzip stops there too
    const bool expected = !entry.is_folder && IsExpected(bounds, entry.output);
    if (bounds.only_expected && !expected) return 0;
    if (entry.is_folder) continue;
    const std::uint64_t limit = EntryLimit(entry.stat, expected, bounds.expected_size);
    total = limit > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + limit;
  }
  return total;
}

SingleFileUnzip UnzipSingleFile(const std::string& archive_path, const std::string& target,
                                const std::string& suffix, const std::string& output, bool sha256,
                                std::int64_t expected_size) {
  SingleFileUnzip result;
  result.handled = true;
  if (target.empty()) {
    result.error = Error("unzip: the target folder is empty");
    return result;
  }
  const std::string folder = directory_wrapper::EnsureSeparator(target);
  const std::string base = directory_wrapper::Clean(folder);

  int code = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    result.error = Error("open zip archive " + archive_path + ": " + ZipErrorText(code));
    return result;
  }
  // Decided before anything is written: any other archive is the caller's to unpack with Unzip.
  if (zip_get_num_entries(archive.get(), 0) != 1) {
    result.handled = false;
    return result;
  }
  EntryPlace entry;
  if (!ReadEntry(archive.get(), 0, folder, suffix, entry)) {
    result.error =
        Fail("error reading zip entry: %s", zip_strerror(archive.get()), &result.errorLine);
    return result;
  }
  const UnzipBounds bounds{output, expected_size, false};
  if (entry.name.empty() || entry.is_folder || !IsExpected(bounds, entry.output)) {
    result.handled = false;
    return result;
  }
  if (!Inside(base, entry.name, entry.destination, false)) {
    result.error = Fail("zip entry outside the target folder: %s", entry.name, &result.errorLine);
    return result;
  }
  if (Error err = CheckDeclared(entry, true, expected_size, &result.errorLine); !err.ok()) {
    result.error = std::move(err);
    return result;
  }
  std::vector<char> buffer(kCopyBufferSize);
  hash_wrapper::DigestStream digests(sha256);
  result.error =
      UnzipFile(archive.get(), 0, entry.stat, output, EntryLimit(entry.stat, true, expected_size),
                buffer, &digests, &result.errorLine);
  if (result.error.ok()) {
    result.digests = digests.Finish();
    result.written = !result.digests.md5.empty();
  }
  return result;
}

}  // namespace lxu::zip_wrapper
