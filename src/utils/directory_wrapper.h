// Directory helpers: trees, creation with parents, locating the installation and the user's data
// folder. Stateless; safe from any task. Paths are UTF-8 texts.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/system_paths.h"

namespace lxu::directory_wrapper {

// Deletes a whole tree (the staging folder), logging "remove download files begin"/"end" around it
// and Error "error removing download files: %v" on failure. Symbolic links are removed, never
// followed. An empty or unexaminable path: returns at once, logging nothing.
void Remove(const std::string& path);

// Joins root and part with "/" and cleans the result slash-wise (a backslash is an ordinary
// character there), then GetOrCreateDir.
Result<std::string> GetOrCreate(const std::string& root, const std::string& part);

// Creates the directory and its missing parents (0777 before the umask) when nothing is there.
// Returns the path, or an empty path and the error when creating fails. When the path exists (as
// anything) or cannot be examined for another reason, returns it unchanged without an error.
Result<std::string> GetOrCreateDir(const std::string& path);

// Copies a tree, entries in name order: directories are made with the source's permission bits
// (an existing one is kept as it is), files are copied with file_wrapper::Copy (overwriting), and
// symbolic links below the source are made again as links to the same target, never followed, so
// the copy never reaches outside the tree. `source` itself may be a link to a directory. Fails
// with "source directory not exist" when the source cannot be examined; then nothing is created.
// The first failure ends the copy; what was copied stays.
Error Copy(const std::string& source, const std::string& destination);

// True when the path can be examined (any kind of entry, a dangling link included).
bool Exists(const std::string& path);
bool NotExists(const std::string& path);

// Appends the platform separator when the path is empty or does not end with it.
std::string EnsureSeparator(const std::string& path);

// Which platform's path rules a helper follows: this build's by default. Both are plain text
// rules, so the other platform's can be tested on every build.
enum class PathRules { kPosix, kWindows };
inline constexpr PathRules kBuildRules =
    platform::kPathSeparator == '\\' ? PathRules::kWindows : PathRules::kPosix;

// Linux: every "\" becomes "/". (Windows uses such paths unchanged.)
std::string NormalizePath(const std::string& path, PathRules rules = kBuildRules);

// The directory of the running executable without a trailing separator, or "." when it cannot be
// determined (the failure is logged through Log()).
std::string GetExecuteDir();

// The user's application-data folder: <home>/.config on Linux, <profile>\AppData\Roaming on
// Windows. The home comes from the user database (HOME only when the user has no entry). Logs
// nothing; on failure an empty path and the error.
Result<std::string> GetAppDataPath();

// As GetAppDataPath, for a given home directory (what the user database gave).
std::string AppDataPathForHome(const std::string& home);

// Path helpers with platform rules. Cleaning makes repeated separators one, drops "." elements,
// lets ".." remove the element before it (at the root it goes), drops a trailing separator and
// gives "." for an empty result. Joining drops empty elements (all empty: "") and cleans.
// Under Windows rules both "/" and "\" separate, the result uses "\" and a drive ("C:") leads.
std::string Join(const std::string& a, const std::string& b, PathRules rules = kBuildRules);
std::string Clean(const std::string& path, PathRules rules = kBuildRules);
// Joins with "/" and cleans slash-wise, on every platform.
std::string JoinSlash(const std::string& a, const std::string& b);
std::string CleanSlash(const std::string& path);
// The same text for every spelling of one path that cleaning or (on Windows) letter case tells
// apart: for comparing paths, never for opening them.
std::string SameFileKey(const std::string& path);
// Parent directory ("." for a bare name).
std::string Dir(const std::string& path);
// Last element.
std::string Base(const std::string& path);

}  // namespace lxu::directory_wrapper
