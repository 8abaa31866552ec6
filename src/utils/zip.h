// Unpacking a zip archive into a folder, every file under its entry name followed by a suffix the
// caller chooses (".temp" beside the files it will replace). Stateless; one archive per call.
#pragma once

#include <string>

#include "base/error.h"
#include "utils/hash_wrapper.h"

namespace lxu::zip_wrapper {

// Writes every entry of `archive`, in central-directory order, below `target`: folder entries as
// folders (0755 before the umask), file entries as "<destination><suffix>" with the entry's
// permission bits (masked to 0777), its data (streamed, CRC-32 checked) and its modification time.
// An entry that is a symbolic link is written as a plain file holding the link text; no link is
// ever created. An output file left without write permission by an earlier call is replaced.
//
// Success: every entry was written. Failure: the error; processing stopped at the failing entry,
// which is logged at Error (the archive itself failing to open is not logged); what was written
// stays, a partly copied output included. Refused without writing anything for it: an entry whose
// cleaned destination is not inside `target`. An empty `target` fails at once.
Error Unzip(const std::string& archive, const std::string& target, const std::string& suffix);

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
SingleFileUnzip UnzipSingleFile(const std::string& archive, const std::string& target,
                                const std::string& suffix, const std::string& output, bool sha256);

}  // namespace lxu::zip_wrapper
