// Unpacking a zip archive into a folder, every file under its entry name followed by a suffix the
// caller chooses (".temp" beside the files it will replace). Stateless; one archive per call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "utils/hash_wrapper.h"

namespace lxu::zip_wrapper {

// What a caller knows of the archive before unpacking it. Every file entry, also without bounds,
// unpacks to at most the size its central-directory header declares: one byte more is an error
// before it is written.
struct UnzipBounds {
  // The output path (destination and suffix) of the one file entry the caller expects; empty
  // names none.
  std::string expected;
  // The most bytes the expected entry may unpack to; negative for none beyond its declared size.
  // An entry that declares more is refused before its output is opened.
  std::int64_t expected_size = -1;
  // Refuses the whole archive, before anything is written, when it holds any entry (folders
  // included) other than the expected one.
  bool only_expected = false;
};

// What one call wrote, so that a caller can take back what a failed archive left.
struct UnzipWritten {
  // Every output file opened for writing (created or truncated), in order.
  std::vector<std::string> files;
  // The folders it created that were not there before, parents before children.
  std::vector<std::string> folders;
  // The bytes written to the output files.
  std::uint64_t bytes = 0;
};

// Writes every entry of `archive`, in central-directory order, below `target`: folder entries as
// folders (0755 before the umask), file entries as "<destination><suffix>" with the entry's
// permission bits (masked to 0777), its data (streamed, CRC-32 checked) and its modification time.
// An entry that is a symbolic link is written as a plain file holding the link text; no link is
// ever created. An output file left without write permission by an earlier call is replaced.
//
// Success: every entry was written. Failure: the error; processing stopped at the failing entry,
// which is logged at Error (the archive itself failing to open is not logged); what was written
// stays, a partly copied output included (never more than its bound). Refused without writing
// anything for it: an entry whose cleaned destination is not inside `target`, and the expected
// entry when it declares more than `bounds` allow; with `bounds.only_expected`, the whole archive
// for any other entry. An empty `target` fails at once. `written`, when given, receives what was
// written, on success and failure alike.
Error Unzip(const std::string& archive, const std::string& target, const std::string& suffix,
            const UnzipBounds& bounds = {}, UnzipWritten* written = nullptr);

// The most bytes Unzip with these arguments can write: the bounded sizes of its file entries
// added up (0 for an archive it refuses whole). An archive that cannot be opened writes nothing:
// 0, not an error.
std::uint64_t UnzipBound(const std::string& archive, const std::string& target,
                         const std::string& suffix, const UnzipBounds& bounds = {});

// Unzip of a package that holds one file, for callers that log for themselves (on another thread,
// in an order of their own): nothing is logged. `handled` is false, and nothing was written, when
// the archive opened but does not consist of one file entry that unpacks to exactly `output`; the
// caller then uses Unzip. Otherwise `error` is what Unzip would return, `errorLine` what it would
// log at Error (empty for none), and once the file is written whole `written` is true and
// `digests` are those of its bytes, computed as they were written (SHA-256 only when asked for).
struct SingleFileUnzip {
  bool handled = false;
  Error error;
  std::string errorLine;
  bool written = false;
  hash_wrapper::FileDigests digests;
};
// `expected_size` bounds the file as UnzipBounds does.
SingleFileUnzip UnzipSingleFile(const std::string& archive, const std::string& target,
                                const std::string& suffix, const std::string& output, bool sha256,
                                std::int64_t expected_size = -1);

}  // namespace lxu::zip_wrapper
