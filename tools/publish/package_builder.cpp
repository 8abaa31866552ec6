/*
 * Writes a one-file zip with libzip under a temporary name beside the target and renames it as the
 * last step. Two owners carry the failure paths: one discards an archive that zip_close has not
 * written, the other unlinks a file that was not renamed. Each is told to let go only after the
 * step that ends its duty has succeeded, so the early returns need no cleanup of their own.
 */
#include "publish/package_builder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/sprintf.h"

namespace lxu::publish {
namespace {

// An archive that is discarded unless Commit() wrote it.
struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscarder>;

struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFreer>;

// Removes the temporary archive on every way out unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would unlink the path while the other object still relies on it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  // An empty path is the mark that there is nothing left to remove.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

std::string ArchiveError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// The process id separates concurrent processes and the counter the calls within one: the third
// call in process 42, for x.zip, gives x.zip.tmp-42-2. Keeping the archive's directory keeps the
// later rename within one folder.
std::string TemporaryName(const std::string& archive) {
  static std::atomic<unsigned> counter{0};
  return Sprintf("%s.tmp-%d-%d", archive, static_cast<long>(::getpid()), counter.fetch_add(1));
}

}  // namespace

Error BuildPackage(const std::string& source, const std::string& entry_name,
                   const std::string& archive) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is packed with its target's mode and
  // time.
  if (::stat(source.c_str(), &info) != 0) {
    return Errorf("cannot read file %s: %s", source, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return Errorf("not a regular file: %s", source);

  // Declared before the archive handle and so destroyed after it: the archive is discarded first,
  // then its file is unlinked.
  TemporaryFile temporary(TemporaryName(archive));
  int open_error = 0;
  ArchiveHandle zip(zip_open(temporary.path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    Error err = Errorf("cannot create package %s: %s", archive, zip_error_strerror(&error));
    zip_error_fini(&error);
    return err;
  }

  // The source reads the file only while zip_close writes the archive, chunk by chunk.
  SourceHandle data(zip_source_file(zip.get(), source.c_str(), 0, -1));
  if (!data) return Errorf("cannot read file %s: %s", source, ArchiveError(zip.get()));
  const zip_int64_t index =
      zip_file_add(zip.get(), entry_name.c_str(), data.get(), ZIP_FL_OVERWRITE);
  if (index < 0)
    return Errorf("cannot add %s to package %s: %s", entry_name, archive, ArchiveError(zip.get()));
  // A failed zip_file_add leaves the source with the caller, so this must come after the check;
  // without it the source would be freed twice.
  data.release();  // the archive owns it now
  const auto entry = static_cast<zip_uint64_t>(index);

  // For a Unix entry the mode sits in the upper 16 bits of the external attributes, so a 0755 file
  // is stored as 0100755 << 16.
  const zip_uint32_t unix_mode = S_IFREG | (info.st_mode & 07777);
  if (zip_set_file_compression(zip.get(), entry, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(zip.get(), entry, 0, ZIP_OPSYS_UNIX, unix_mode << 16) != 0 ||
      zip_file_set_mtime(zip.get(), entry, info.st_mtime, 0) != 0) {
    return Errorf("cannot describe %s in package %s: %s", entry_name, archive,
                  ArchiveError(zip.get()));
  }

  // When zip_close fails the archive stays open, and the handle still has to discard it; hence the
  // release only after this check.
  if (zip_close(zip.get()) != 0) {
    return Errorf("cannot write package %s from %s: %s", archive, source, ArchiveError(zip.get()));
  }
  zip.release();  // closed and freed by zip_close

  std::error_code ec;
  std::filesystem::rename(temporary.path(), archive, ec);
  if (ec) return Errorf("cannot write package %s: %s", archive, ec.message());
  temporary.Release();
  return {};
}

}  // namespace lxu::publish
