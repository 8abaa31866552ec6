// One zip package: a single file at the archive's top level under its own name, deflated, with its
// Unix permission bits and modification time, which the updater unpacks beside the file it
// replaces.
#pragma once

#include <string>

#include "base/error.h"

namespace lxu::publish {

// Writes `archive` holding the regular file `source` as the entry `entry_name`. The file's data is
// streamed from disk while the archive is written, never held whole in memory. The archive appears
// under its name only once complete (it is written under a temporary name and renamed), so a
// package that exists is always whole. On failure nothing is left at `archive` and the error names
// the file.
Error BuildPackage(const std::string& source, const std::string& entry_name,
                   const std::string& archive);

}  // namespace lxu::publish
