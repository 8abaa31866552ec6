// The file-system calls that putting files in place and rolling them back make, behind one small
// virtual interface: the real calls by default, and a test can make the Nth call fail.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace lxu::platform {

class ReplaceFileOps {
 public:
  virtual ~ReplaceFileOps() = default;

  // Permission bits (07777) of the file a path names; a symbolic link is followed, as SetMode
  // follows it, so what is read is what is changed and put back.
  virtual Result<std::intptr_t> Mode(const std::string& path);
  // Sets the permission bits of the file (on Windows the read-only attribute, from the owner's
  // write bit).
  virtual Error SetMode(const std::string& path, std::intptr_t mode);
  // Renames `from` to `to`, replacing a file already at `to`.
  virtual Error Rename(const std::string& from, const std::string& to);
  // Deletes a file or link; nothing there is an error.
  virtual Error Remove(const std::string& path);
};

// The real calls; safe from any task.
ReplaceFileOps& DefaultReplaceFileOps();

// The owner's write bit, added before a file is renamed or deleted; nothing more is opened up.
inline constexpr std::intptr_t kOwnerWrite = 0200;

}  // namespace lxu::platform
