// File helpers with the system's exact semantics. Stateless; safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lxu::file_wrapper {

// When Exists(path), Remove(path), ignoring the result.
void DeleteFileIfExist(const std::string& path);

// Deletes what Glob(Join(directory, "*" + suffix)) finds, in name order, with Remove, logging
// "deleted: %s" or Error "delete error: %v" for each (a matching directory stays; Remove reports
// success for it). Pattern characters in `directory` and `suffix` keep their meaning; a malformed
// pattern logs the matcher's text at Error and deletes nothing. With `recursive`, then does the same
// in each subdirectory in name order, at any depth. Symbolic links to directories are never
// followed, so nothing outside the tree is touched. A missing or unreadable directory: nothing
// happens and nothing is logged.
void DeleteFilesWithExtension(const std::string& directory, const std::string& suffix, bool recursive);

// Creates the parent directory (0755) with its missing parents when nothing is there, logging
// "directory create completed: %s", or the error's text at Error.
void EnsureBaseDir(const std::string& path);

// Deletes a file or a symbolic link (never what the link points to). Nothing there: success. A
// directory: left alone, success. Examining failing otherwise: that error.
Error Remove(const std::string& path);

// A regular file (a link is followed) with any read (0444) / write (0222) bit.
bool IsReadable(const std::string& path);
bool IsWritable(const std::string& path);

// False only when examining the entry (a link is not followed) fails because nothing is there;
// an entry that cannot be examined for lack of rights counts as existing.
bool Exists(const std::string& path);
bool NotExists(const std::string& path);

// The whole content of a file, or the error of opening or reading it.
Result<std::string> ReadAll(const std::string& path);

// Replaces `path` whole: `bytes` go to "<path>.new" (created with `mode` before the umask), are
// flushed to the device when `flush`, and the file is renamed over `path`, so that a reader, also
// after a crash, finds the old content or the new and never part of one. The folder must exist;
// flushing its entry after the rename is the caller's choice. Failure: the error, `path` as it
// was, and no "<path>.new" left behind.
Error ReplaceWhole(const std::string& path, std::string_view bytes, int mode, bool flush);

// Copies the content of `source` over `destination` (created 0666 before the umask, or truncated),
// logging "copy file [%s] to [%s]." whether or not the copy succeeded. Modes and times are not
// carried over. Uses the kernel's in-kernel copy where it can.
Error Copy(const std::string& source, const std::string& destination);

// Name patterns: "*" matches any run of characters other than the separator (a leading dot
// included), "?" one such character, "[...]" one character of a class ("[^...]" negated, "a-z"
// ranges), and "\" makes the next character plain (not in the Windows build, where it separates).
// A malformed pattern fails with "syntax error in pattern".
Result<bool> Match(std::string_view pattern, std::string_view name);

// The paths that match `pattern`, each directory's matches in ascending name order. Directories
// that do not exist or cannot be read give no matches. A directory part without pattern
// characters is taken as it is (through links); directories found by matching a pattern are
// searched only when they are real directories, not links.
Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace lxu::file_wrapper
