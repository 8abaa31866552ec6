// Digests in their text form, lowercase hexadecimal: MD5 (32 digits) and SHA-256 (64 digits).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lxu::hash_wrapper {

// The lowercase hexadecimal text of a digest's bytes.
std::string ToHex(const unsigned char* digest, std::size_t size);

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

// MD5, and SHA-256 when asked for, of bytes fed in order: the digests of data as it is written,
// without reading it back. One thread at a time.
class DigestStream {
 public:
  explicit DigestStream(bool sha256);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  void Update(const void* data, std::size_t size);
  // Both texts empty when any step failed; the SHA-256 text empty when it was not asked for.
  FileDigests Finish();

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace lxu::hash_wrapper
