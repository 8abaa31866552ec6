/*
 * Works on paths in two ways: as plain text, without looking at the disk, and as directories that
 * are created, copied, removed or tested through the platform layer. The textual half rests on
 * CleanWith, which Clean and CleanSlash call with their own separators and which joining and Dir
 * reach through them. Copying cleans both roots and then walks down the tree, stopping at the
 * first error. Most failures go back to the caller, but Remove and GetExecuteDir log theirs.
 */
#include "utils/directory_wrapper.h"

#include <cctype>

#include "base/logger.h"
#include "platform/file_ops.h"
#include "platform/system_paths.h"
#include "utils/file_wrapper.h"

namespace lxu::directory_wrapper {
namespace {

constexpr char kSeparator = platform::kPathSeparator;
constexpr bool kWindows = kSeparator == '\\';

bool IsSlash(char c) { return c == '/'; }
bool IsBackslashOrSlash(char c) { return c == '\\' || c == '/'; }

// Windows accepts both separators.
bool IsSeparator(PathRules rules, char c) {
  return rules == PathRules::kWindows ? IsBackslashOrSlash(c) : IsSlash(c);
}
bool IsPlatformSeparator(char c) { return IsSeparator(kBuildRules, c); }
char SeparatorOf(PathRules rules) { return rules == PathRules::kWindows ? '\\' : '/'; }

// The length of a leading drive name ("C:") under Windows rules; 0 elsewhere.
size_t VolumeLength(std::string_view path, PathRules rules = kBuildRules) {
  // Only a single ASCII letter before the colon counts: "C:\x" gives 2, "1:\x" gives 0.
  if (rules == PathRules::kWindows && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  return 0;
}

// The lexical clean-up shared by both path flavours; `separator` is what the result uses.
std::string CleanWith(std::string_view path, char separator, bool (*is_separator)(char)) {
  // Builds the result element by element in `out`, which doubles as the stack that ".." pops. For
  // "a/./b//../c" it holds "a", then "a/b", "a" again after the "..", and at last "a/c". Links are
  // not consulted, so the result can name another place than the disk would if "b" were one.
  if (path.empty()) return ".";
  const bool rooted = is_separator(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Where ".." can no longer remove an element.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back(separator);
    r = 1;
    // Guards the root separator, so "/.." stays "/".
    dotdot = 1;
  }
  while (r < n) {
    if (is_separator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || is_separator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || is_separator(path[r + 2]))) {
      // A "." that ends the path was taken by the branch before, so the test above can read path[r
      // + 1].
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the separator before the last element and drops that too, but never goes
        // below `dotdot`.
        size_t w = out.size() - 1;
        while (w > dotdot && !is_separator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(separator);
        out += "..";
        // A leading ".." has nothing to remove and must stay: "../../a" keeps both, while
        // "../a/.." falls back to "..".
        dotdot = out.size();
      }
    } else {
      // The separator goes in front of an element, so none is left at the end. A rooted path
      // already has one when its size is 1.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(separator);
      while (r < n && !is_separator(path[r])) out.push_back(path[r++]);
    }
  }
  // Everything cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// An empty side is left out before joining; otherwise "" and "b" would give the rooted "/b". Two
// empty sides give "" and not the "." that cleaning would make.
template <class CleanFn>
std::string JoinWith(const std::string& a, const std::string& b, char separator, CleanFn clean) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  return clean(a + separator + b);
}

Error CopyLink(const std::string& source, const std::string& destination) {
  // Read before anything is removed, so a source that cannot be read leaves the destination as it
  // was. The target's text is reused unchanged, so a relative one counts from the link's new
  // place.
  auto target = platform::ReadLink(source);
  if (!target.ok()) return target.err;
  // An existing file or link in the way is replaced, as a copied file would overwrite it.
  if (auto existing = platform::Lstat(destination);
      existing.ok() && existing.value.type != platform::FileType::kDirectory) {
    if (Error err = platform::RemoveFile(destination); !err.ok()) return err;
  }
  return platform::CreateSymlink(target.value, destination);
}

// `top` is the caller's source, which may be reached through a link; below it nothing is followed.
Error CopyTree(const std::string& source, const std::string& destination, bool top) {
  auto examine = top ? platform::Stat : platform::Lstat;
  // Examines the path as given, because Clean would turn an empty one into "." and the current
  // directory would be copied.
  if (!examine(source).ok()) return Error("source directory not exist");
  const std::string from = Clean(source);
  const std::string to = Clean(destination);
  auto info = examine(from);
  if (!info.ok()) return info.err;
  // Keeps the permission bits alone and drops the rest of the mode.
  if (Error err = platform::CreateDirectories(to, info.value.mode & 0777); !err.ok()) return err;
  auto entries = platform::ListDirectory(from, top);
  if (!entries.ok()) return entries.err;
  for (const platform::DirectoryEntry& entry : entries.value) {
    const std::string child_from = Join(from, entry.name);
    const std::string child_to = Join(to, entry.name);
    Error err;
    switch (entry.type) {
      case platform::FileType::kDirectory: err = CopyTree(child_from, child_to, false); break;
      case platform::FileType::kSymlink: err = CopyLink(child_from, child_to); break;
      default: err = file_wrapper::Copy(child_from, child_to); break;
    }
    // What was copied before the error stays in the destination.
    if (!err.ok()) return err;
  }
  return {};
}

}  // namespace

void Remove(const std::string& path) {
  // Lstat looks at the link itself, so a link whose target is gone is still removed.
  if (path.empty() || !platform::Lstat(path).ok()) return;
  Log().Info("remove download files begin");
  if (Error err = platform::RemoveTree(path); !err.ok()) Log().Errorf("error removing download files: %v", err);
  Log().Info("remove download files end");
}

Result<std::string> GetOrCreate(const std::string& root, const std::string& part) {
  return GetOrCreateDir(JoinSlash(root, part));
}

Result<std::string> GetOrCreateDir(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info.ok() && info.err.IsNotFound()) {
    // Reached only when the path is missing.
    if (Error err = platform::CreateDirectories(path, 0777); !err.ok()) return {"", std::move(err)};
  }
  return {path, {}};
}

Error Copy(const std::string& source, const std::string& destination) { return CopyTree(source, destination, true); }

// True for a link that points nowhere, as the link is not followed.
bool Exists(const std::string& path) { return platform::Lstat(path).ok(); }

bool NotExists(const std::string& path) { return !Exists(path); }

std::string EnsureSeparator(const std::string& path) {
  if (!path.empty() && path.back() == kSeparator) return path;
  return path + kSeparator;
}

std::string NormalizePath(const std::string& path, PathRules rules) {
  // Windows reads both separators itself: manifest paths stay exactly as published there.
  if (rules == PathRules::kWindows) return path;
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string GetExecuteDir() {
  auto executable = platform::ExecutablePath();
  if (!executable.ok()) {
    Log().Errorf("%s", executable.err);
    // Comes out as ".", the current directory.
    return Dir("");
  }
  return Dir(executable.value);
}

Result<std::string> GetAppDataPath() {
  auto home = platform::HomeDirectory();
  if (!home.ok()) return {"", std::move(home.err)};
  return {AppDataPathForHome(home.value), {}};
}

std::string AppDataPathForHome(const std::string& home) {
  if constexpr (kWindows) return Join(Join(home, "AppData"), "Roaming");
  return Join(home, ".config");
}

std::string Join(const std::string& a, const std::string& b, PathRules rules) {
  return JoinWith(a, b, SeparatorOf(rules),
                  [rules](const std::string& p) { return Clean(p, rules); });
}

// For comparing names, not files: two routes to one file through a link give different keys. Under
// Windows letter case is folded byte by byte; the unsigned cast is needed because tolower is
// undefined for negative values.
std::string SameFileKey(const std::string& path) {
  std::string key = Clean(path);
  if constexpr (platform::kPathSeparator == '\\') {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::string Clean(const std::string& path, PathRules rules) {
  const size_t volume = VolumeLength(path, rules);
  const std::string_view rest = std::string_view(path).substr(volume);
  // A bare "C:" would otherwise become "C:.".
  if (volume > 0 && rest.empty()) return path;
  const auto is_separator = rules == PathRules::kWindows ? IsBackslashOrSlash : IsSlash;
  // The drive name is set aside while the rest is cleaned, so ".." cannot remove it: "C:\a\..\b"
  // gives "C:\b" under Windows rules.
  return path.substr(0, volume) + CleanWith(rest, SeparatorOf(rules), is_separator);
}

std::string JoinSlash(const std::string& a, const std::string& b) {
  return JoinWith(a, b, '/', [](const std::string& p) { return CleanSlash(p); });
}

std::string CleanSlash(const std::string& path) { return CleanWith(path, '/', IsSlash); }

// Cuts after the last separator and lets Clean drop that separator: "/a/b" gives "/a", "/a/b/"
// gives "/a/b" and "b" gives ".".
std::string Dir(const std::string& path) {
  const size_t volume = VolumeLength(path);
  size_t i = path.size();
  while (i > volume && !IsPlatformSeparator(path[i - 1])) --i;
  const std::string dir = Clean(path.substr(volume, i - volume));
  // Keeps "C:b" from giving "C:." where drive names exist.
  if (dir == "." && volume > 0) return path.substr(0, volume);
  return path.substr(0, volume) + dir;
}

// Trailing separators go first, so "/a/b/" gives "b".
std::string Base(const std::string& path) {
  if (path.empty()) return ".";
  std::string_view rest = path;
  while (!rest.empty() && IsPlatformSeparator(rest.back())) rest.remove_suffix(1);
  rest.remove_prefix(std::min(VolumeLength(rest), rest.size()));
  size_t i = rest.size();
  while (i > 0 && !IsPlatformSeparator(rest[i - 1])) --i;
  rest.remove_prefix(i);
  // Only separators, perhaps after a drive name, were there.
  if (rest.empty()) return std::string(1, kSeparator);
  return std::string(rest);
}

}  // namespace lxu::directory_wrapper
