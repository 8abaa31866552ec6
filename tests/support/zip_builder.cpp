/*
 * Builds zip archives from a list of entries and can then falsify fields in their headers. The
 * entry helpers only fill a ZipEntry; WriteZip hands the list to libzip, which writes the file
 * when the archive is closed. The patch functions work afterwards on the finished file, byte by
 * byte and without libzip, because they record values that contradict the entry's real data.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace lxu::testing {

ZipEntry FileEntry(std::string name, std::string data, bool deflate) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.deflate = deflate;
  return entry;
}

// The slash at the end of the name is what makes this a folder: WriteZip would store a name
// without it as an empty file.
ZipEntry FolderEntry(std::string name) {
  ZipEntry entry;
  entry.name = std::move(name);
  return entry;
}

ZipEntry DosEntry(std::string name, std::string data, std::uint8_t opsys,
                  std::uint32_t attributes) {
  ZipEntry entry = FileEntry(std::move(name), std::move(data));
  entry.opsys = opsys;
  entry.attributes = attributes;
  return entry;
}

ZipEntry UnixEntry(std::string name, std::string data, std::uint32_t mode) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.opsys = ZIP_OPSYS_UNIX;
  // The Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81A4 and
  // becomes 0x81A40000.
  entry.attributes = mode << 16;
  return entry;
}

std::string WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    // Without an archive there is no handle to ask for the error, so the text is made from the
    // code that zip_open stored.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  // The text is copied first because zip_discard frees the archive and its message with it.
  // Discarding is also needed after a failed zip_close, which leaves the archive open.
  auto fail = [&] {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return text;
  };
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      // zip_dir_add puts the slash back itself: "docs/" is passed as "docs" and stored as "docs/".
      index = zip_dir_add(archive, entry.name.substr(0, entry.name.size() - 1).c_str(),
                          ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees
      // it.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      if (source == nullptr) return fail();
      // With ZIP_FL_OVERWRITE a repeated file name replaces the earlier entry, so it adds no index
      // of its own.
      index =
          zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        // libzip takes over the source only when the add succeeds; until then it must be freed
        // here.
        zip_source_free(source);
        return fail();
      }
      const auto u = static_cast<zip_uint64_t>(index);
      if (zip_set_file_compression(archive, u, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) !=
          0) {
        return fail();
      }
    }
    if (index < 0) return fail();
    const auto u = static_cast<zip_uint64_t>(index);
    if (entry.mtime && zip_file_set_mtime(archive, u, *entry.mtime, 0) != 0) return fail();
    if (entry.opsys &&
        zip_file_set_external_attributes(archive, u, 0, *entry.opsys, entry.attributes) != 0) {
      return fail();
    }
  }
  // The data buffers belong to `entries`, which outlive this call: zip_close reads them now.
  if (zip_close(archive) != 0) return fail();
  return "";
}

namespace {

// Zip numbers are little-endian: the bytes 50 4B 01 02 read as 0x02014b50. The casts to unsigned
// char keep bytes from 0x80 up from being sign-extended into the higher ones. The caller checks
// that four bytes are there.
std::uint32_t Read32(const std::string& s, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void Write16(std::string& s, size_t at, std::uint16_t value) {
  s[at] = static_cast<char>(value & 0xFF);
  s[at + 1] = static_cast<char>(value >> 8);
}

void Write32(std::string& s, size_t at, std::uint32_t value) {
  Write16(s, at, static_cast<std::uint16_t>(value & 0xFFFF));
  Write16(s, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Rewrites entry `index` of the archive at `path`: `patch` gets the bytes and the offsets of its
// central and local headers.
template <class Patch>
bool PatchEntry(const std::string& path, int index, Patch patch) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Central directory headers (signature PK\1\2): local header offset at +42.
  int seen = 0;
  bool patched = false;
  // 46 bytes is the fixed part of a central header, so the field at +42 can be read in full.
  for (size_t at = 0; at + 46 <= bytes.size(); ++at) {
    if (Read32(bytes, at) != 0x02014b50) continue;
    // Counts headers in directory order: for index 2 the first two are passed over and the third
    // is patched.
    if (seen++ != index) continue;
    const std::uint32_t local = Read32(bytes, at + 42);
    // Checks that the offset leads to a local header (PK\3\4) before anything is changed; on a
    // mismatch the file stays as it was.
    if (local + 30 > bytes.size() || Read32(bytes, local) != 0x04034b50) return false;
    patch(bytes, at, static_cast<size_t>(local));
    patched = true;
    break;
  }
  if (!patched) return false;
  // The patches overwrite bytes in place, so the length and all offsets in the archive still hold.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool PatchCompressionMethod(const std::string& path, int index, std::uint16_t method) {
  // The method: central header +10, local header +8.
  return PatchEntry(path, index, [&](std::string& bytes, size_t central, size_t local) {
    Write16(bytes, central + 10, method);
    Write16(bytes, local + 8, method);
  });
}

// The packed data, its size and its checksum stay as built; only the declared size changes.
bool PatchDeclaredSize(const std::string& path, int index, std::uint32_t size) {
  // The uncompressed size: central header +24, local header +22.
  return PatchEntry(path, index, [&](std::string& bytes, size_t central, size_t local) {
    Write32(bytes, central + 24, size);
    Write32(bytes, local + 22, size);
  });
}

}  // namespace lxu::testing
