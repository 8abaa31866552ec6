/*
 * Both functions compress the whole input in one call: they size the output string for the
 * format's worst case, compress into it, then cut it to the length written. Output depends on the
 * input and on fixed settings alone, and a unique_ptr frees the library's state on each return
 * path once it exists.
 */
#include "publish/precompressed.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>

#include "base/sprintf.h"

namespace lxu::publish {
namespace {

// Manifests compress well at the top level, and they are compressed once per publication.
constexpr int kZstdLevel = 19;

}  // namespace

Result<std::string> GzipOf(std::string_view bytes) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper; zlib's own header then has no name and time 0.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {"", Error("gzip: cannot start")};
  }
  const auto end = [](z_stream* s) { deflateEnd(s); };
  std::unique_ptr<z_stream, decltype(end)> owner(&stream, end);
  // Asked only after deflateInit2, since the bound depends on the wrapper and memory level set
  // there. With that much room a single Z_FINISH call can reach Z_STREAM_END, so any other result
  // is an error.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return {"", Error("gzip: cannot compress")};
  out.resize(stream.total_out);
  return {std::move(out), {}};
}

Result<std::string> ZstdOf(std::string_view bytes) {
  const auto free_context = [](ZSTD_CCtx* c) { ZSTD_freeCCtx(c); };
  std::unique_ptr<ZSTD_CCtx, decltype(free_context)> context(ZSTD_createCCtx(), free_context);
  if (!context) return {"", Error("zstd: cannot start")};
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kZstdLevel);
  // zstd leaves the checksum out unless asked.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const size_t n = ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return {"", Errorf("zstd: %s", ZSTD_getErrorName(n))};
  out.resize(n);
  return {std::move(out), {}};
}

}  // namespace lxu::publish
