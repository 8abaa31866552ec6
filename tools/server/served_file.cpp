/*
 * Maps a request path to a real file in two stages. The text is first checked and joined part by
 * part onto the root, then the file system resolves links and the result is compared with the
 * resolved root.
 */
#include "server/served_file.h"

#include <filesystem>
#include <system_error>

namespace lxu::server {
namespace fs = std::filesystem;

Result<std::string> ResolveServedFile(const std::string& root, std::string_view url_path) {
  Result<std::string> result;
  if (!url_path.starts_with('/') || url_path.find('\0') != std::string_view::npos) {
    result.err = Error("request path refused");
    return result;
  }
  fs::path candidate = root;
  for (std::string_view rest = url_path; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result.err = Error("request path refused: it climbs out of the served folder");
      return result;
    }
    // A part is non-empty and holds no slash, so this append cannot replace the root the way
    // appending an absolute path would.
    candidate /= part;
  }

  std::error_code ec;
  // The root is resolved as well because the comparison below looks at names only; a root reached
  // through a link would otherwise not match its own files.
  const fs::path base = fs::canonical(root, ec);
  if (ec) {
    result.err = Error::NotFound("served folder missing");
    return result;
  }
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    result.err = Error::NotFound("no such file");
    return result;
  }
  // A link below the served folder must not hand out files from elsewhere.
  const fs::path inside = resolved.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") {
    result.err = Error("request path refused: it leads out of the served folder");
    return result;
  }
  if (!fs::is_regular_file(resolved, ec)) {
    result.err = Error::NotFound("not a file");
    return result;
  }
  result.value = resolved.string();
  return result;
}

}  // namespace lxu::server
