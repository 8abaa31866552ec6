// File helpers with the system's exact semantics. Stateless; safe from any task.
#pragma once

#include <string>

#include "utils/error.h"

namespace lxu::file_wrapper {

// When Exists(path), Remove(path), ignoring the result.
void DeleteFileIfExist(const std::string& path);

// Deletes the files in `directory` whose names end with `suffix` (in name order), logging
// "deleted: %s" or Error "delete error: %v" for each; directories are never removed. With
// `recursive`, every subdirectory at any depth after the directory's own matches. Symbolic links
// to directories are not followed.
void DeleteFilesWithExtension(const std::string& directory, const std::string& suffix, bool recursive);

// Creates the parent directory (0755) with its missing parents when nothing is there, logging
// "directory create completed: %s", or the error's text at Error.
void EnsureBaseDir(const std::string& path);

// Deletes a file (or link). Nothing there: success. A directory: left alone, success.
Error Remove(const std::string& path);

// A regular file with any read (0444) / write (0222) bit.
bool IsReadable(const std::string& path);
bool IsWritable(const std::string& path);

// False only when examining fails because nothing is there.
bool Exists(const std::string& path);
bool NotExists(const std::string& path);

// Copies the content of `source` over `destination` (created 0666 before the umask, or truncated),
// logging "copy file [%s] to [%s]." whether or not the copy succeeded. Modes and times are not
// carried over. Uses the kernel's in-kernel copy where it can.
Error Copy(const std::string& source, const std::string& destination);

}  // namespace lxu::file_wrapper
