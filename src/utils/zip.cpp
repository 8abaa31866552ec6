#include "utils/zip.h"

#include <zip.h>

#include <cstdint>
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

// Writes one file entry to `output`; with `digests`, feeds them the bytes as they are written;
// with `line`, the failure's line goes there instead of the log.
Error UnzipFile(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                const std::string& output, std::vector<char>& buffer,
                hash_wrapper::DigestStream* digests = nullptr, std::string* line = nullptr) {
  // A read-only output from an earlier call cannot be opened for writing; replace it instead.
  if (Result<platform::FileStatus> existing = platform::Lstat(output);
      existing.ok() && existing.value.type == platform::FileType::kRegular &&
      (existing.value.mode & 0200) == 0) {
    platform::RemoveFile(output).IgnoreError();  // an open failure below reports what is wrong
  }
  Result<platform::UniqueFd> file = platform::OpenForWriting(output, EntryMode(archive, index));
  if (!file.ok()) return Fail("error opening or creating file: %s", file.err.message(), line);

  EntryReader reader(zip_fopen_index(archive, index, 0));
  if (!reader) return Fail("error opening zip entry: %s", zip_strerror(archive), line);

  for (;;) {
    const zip_int64_t n = zip_fread(reader.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return Fail("error copying zip entry to file: %s", zip_file_strerror(reader.get()), line);
    }
    if (n == 0) break;
    if (Error err =
            platform::WriteAll(file.value.get(), buffer.data(), static_cast<std::intptr_t>(n));
        !err.ok()) {
      return Fail("error copying zip entry to file: %s", err.message(), line);
    }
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

}  // namespace

Error Unzip(const std::string& archive_path, const std::string& target, const std::string& suffix) {
  if (target.empty()) return Error("unzip: the target folder is empty");
  const std::string folder = directory_wrapper::EnsureSeparator(target);
  const std::string base = directory_wrapper::Clean(folder);

  int code = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) return Error("open zip archive " + archive_path + ": " + ZipErrorText(code));

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Names as stored: packages made on other systems keep their own encoding.
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0) {
      return Fail("error reading zip entry: %s", zip_strerror(archive.get()));
    }
    const std::string name = stat.name;
    const bool is_folder = !name.empty() && name.back() == '/';
    const std::string destination = directory_wrapper::Join(folder, name);

    if (!Inside(base, name, destination, is_folder)) {
      return Fail("zip entry outside the target folder: %s", name);
    }
    if (is_folder) {
      if (Error err = platform::CreateDirectories(destination, 0755); !err.ok()) {
        return Fail("error creating directory: %s", err.message());
      }
      continue;
    }
    if (buffer.empty()) buffer.resize(kCopyBufferSize);
    if (Error err =
            UnzipFile(archive.get(), index, stat, Sprintf("%s%s", destination, suffix), buffer);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

SingleFileUnzip UnzipSingleFile(const std::string& archive_path, const std::string& target,
                                const std::string& suffix, const std::string& output,
                                bool sha256) {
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
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_get_num_entries(archive.get(), 0) != 1) {
    result.handled = false;
    return result;
  }
  if (zip_stat_index(archive.get(), 0, ZIP_FL_ENC_RAW, &stat) != 0 ||
      (stat.valid & ZIP_STAT_NAME) == 0) {
    result.error =
        Fail("error reading zip entry: %s", zip_strerror(archive.get()), &result.errorLine);
    return result;
  }
  const std::string name = stat.name;
  const std::string destination = directory_wrapper::Join(folder, name);
  // Windows callers may spell the same path with the other separator.
  if (name.empty() || name.back() == '/' ||
      !SamePathText(directory_wrapper::Clean(Sprintf("%s%s", destination, suffix)),
                    directory_wrapper::Clean(output))) {
    result.handled = false;
    return result;
  }
  if (!Inside(base, name, destination, false)) {
    result.error = Fail("zip entry outside the target folder: %s", name, &result.errorLine);
    return result;
  }
  std::vector<char> buffer(kCopyBufferSize);
  hash_wrapper::DigestStream digests(sha256);
  result.error = UnzipFile(archive.get(), 0, stat, output, buffer, &digests, &result.errorLine);
  if (result.error.ok()) {
    result.digests = digests.Finish();
    result.written = !result.digests.md5.empty();
  }
  return result;
}

}  // namespace lxu::zip_wrapper
