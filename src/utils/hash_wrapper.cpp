#include "utils/hash_wrapper.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/file_ops.h"
#include "utils/file_wrapper.h"

namespace lxu::hash_wrapper {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

std::string ToHex(const unsigned char* digest, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string GetStringMd5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return ToHex(digest, size);
}

std::string GetFileMD5(const std::string& path) {
  if (!file_wrapper::Exists(path)) return "";
  auto file = platform::OpenForReading(path);
  if (!file.ok()) return "";
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  // Large enough to amortise the system calls, small enough to stay in the cache.
  constexpr std::intptr_t kChunk = 256 * 1024;
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    auto n = platform::ReadSome(file.value.get(), buffer.data(), kChunk);
    if (!n.ok()) return "";
    if (n.value == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n.value)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return "";
  return ToHex(digest, size);
}

}  // namespace lxu::hash_wrapper
