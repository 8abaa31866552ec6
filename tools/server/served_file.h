// Which file a package request names: request paths map to files below the served folder, and a
// path that would lead out of it (".." parts, links pointing outside) is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu::server {

// The file below `root` that the (percent-decoded) request path names, as a path without links.
// Errors: NotFound when there is no regular file there; any other error (the request is refused)
// when the path is not absolute, holds a ".." part or a NUL, or resolves to a place outside `root`.
// Empty and "." parts are ignored.
Result<std::string> ResolveServedFile(const std::string& root, std::string_view url_path);

}  // namespace lxu::server
