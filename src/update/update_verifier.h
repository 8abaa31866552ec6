// Proving files by existence, size and MD5: staged packages before they are unpacked, unpacked and
// placed files against the manifest's MD5. Every test logs its own result line.
#pragma once

#include <cstdint>
#include <string>

#include "model/update_info.h"
#include "utils/hash_wrapper.h"

namespace lxu {

// True when the package at `packagePath` must be fetched (again): it is missing, or it fails
// verifyFile and was deleted (its folder then exists). False when it verifies, and also when a
// failing package cannot be deleted or its folder cannot be made (extraction then fails on it).
bool NeedsDownloadCheck(const std::string& packagePath, const UpdateFile& file);

// verifyFileExist, then verifyFileSize against ZipSize, then verifyFileDigests against ZipMd5 and
// ZipSha256, stopping at the first that fails. With `known`, the digests of the file's bytes
// taken as it was written are compared (verifyDigests) instead of reading it.
bool verifyFile(const std::string& path, const UpdateFile& file,
                const hash_wrapper::FileDigests* known = nullptr);

bool verifyFileExist(const std::string& path);

// The file's size in bytes equals `expected`.
bool verifyFileSize(const std::string& path, std::intptr_t expected);

// The file's MD5 text equals `expected` byte for byte (letter case matters); a file that cannot be
// read has the empty text.
bool verifyFileHash(const std::string& path, const std::string& expected);

// verifyFileHash when `sha256` is empty (an unsigned release). Otherwise both digests from one
// read: the same MD5 line, and also the SHA-256 equal to `sha256`, or Error "verify file [%s]
// sha256 is [%s], signed sha256 is [%s]".
bool verifyFileDigests(const std::string& path, const std::string& md5, const std::string& sha256);

// verifyFileDigests over digests already taken of the file's bytes (as they were written), with
// the same lines: nothing is read.
bool verifyDigests(const std::string& path, const hash_wrapper::FileDigests& actual,
                   const std::string& md5, const std::string& sha256);

}  // namespace lxu
