// MD5 in its text form: 32 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace lxu::hash_wrapper {

std::string GetStringMd5(std::string_view text);

// MD5 of the file's whole content, streamed; the empty text when the file does not exist, cannot be
// opened or cannot be read.
std::string GetFileMD5(const std::string& path);

}  // namespace lxu::hash_wrapper
