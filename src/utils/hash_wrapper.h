// Digests in their text form, lowercase hexadecimal: MD5 (32 digits) and SHA-256 (64 digits).
#pragma once

#include <string>
#include <string_view>

namespace lxu::hash_wrapper {

std::string GetStringMd5(std::string_view text);

// MD5 of the file's whole content, streamed; the empty text when the file does not exist, cannot be
// opened or cannot be read.
std::string GetFileMD5(const std::string& path);

std::string GetStringSha256(std::string_view text);

struct FileDigests {
  std::string md5;
  std::string sha256;
};
// MD5 and SHA-256 of the file's content from one read of it; both empty when it cannot be read.
FileDigests GetFileDigests(const std::string& path);

}  // namespace lxu::hash_wrapper
