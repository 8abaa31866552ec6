// Builds small zip archives in tests with libzip: stored or deflated entries with a chosen name,
// content, modification time and maker attributes, in the order given.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace lxu::testing {

struct ZipEntry {
  // A trailing "/" makes a folder entry (its data is ignored).
  std::string name;
  std::string data;
  bool deflate = true;
  // Modification time; unset leaves libzip's (the time of building).
  std::optional<std::time_t> mtime;
  // The maker's system (ZIP_OPSYS_*) and external attributes; unset leaves libzip's defaults.
  std::optional<std::uint8_t> opsys;
  std::uint32_t attributes = 0;
};

// A file entry, deflated or stored, with libzip's default time and attributes.
ZipEntry FileEntry(std::string name, std::string data, bool deflate = true);
// A folder entry; `name` ends with "/".
ZipEntry FolderEntry(std::string name);
// A file entry made on MS-DOS/Windows with these attributes (bit 0: read-only).
ZipEntry DosEntry(std::string name, std::string data, std::uint8_t opsys, std::uint32_t attributes);
// A Unix entry with this mode (file type bits included, e.g. 0100644 or 0120777 for a link).
ZipEntry UnixEntry(std::string name, std::string data, std::uint32_t mode);

// Writes the archive to `path`, replacing a file there. Returns "" or libzip's error text.
std::string WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Sets the compression method recorded for entry `index` (in both its local and its central
// header) to `method`, for archives whose entry cannot be read. Returns false when not found.
bool PatchCompressionMethod(const std::string& path, int index, std::uint16_t method);

// Sets the unpacked size recorded for entry `index` (in both its local and its central header) to
// `size`, for archives whose data inflates to more, or less, than they declare. Returns false
// when not found.
bool PatchDeclaredSize(const std::string& path, int index, std::uint32_t size);

}  // namespace lxu::testing
