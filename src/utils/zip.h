// Unpacking a zip archive into a folder, every file under its entry name followed by a suffix the
// caller chooses (".temp" beside the files it will replace). Stateless; one archive per call.
#pragma once

#include <string>

#include "utils/error.h"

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

}  // namespace lxu::zip_wrapper
