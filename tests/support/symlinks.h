// Whether the tests can make symbolic links here. POSIX always can. Windows makes them only with a
// privilege or in developer mode, and Wine reports success and makes nothing, so tests that need a
// link ask first and skip with the answer.
#pragma once

#include <string>

#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace lxu::testing {

// Why no symbolic link can be made on this system, or "" when one can. Always "" on POSIX, where a
// link that cannot be made is a failure of the test itself.
inline std::string SymlinksMissing() {
  if constexpr (platform::kPathSeparator == '/') {
    return "";
  } else {
    static const std::string why = [] {
      TempDir dir;
      WriteFile(dir / "target", "");
      const Error err = platform::CreateSymlink("target", dir / "link");
      return err.ok() ? std::string()
                      : "this system makes no symbolic links for this user (" + err.ToString() + ")";
    }();
    return why;
  }
}

}  // namespace lxu::testing
