#include "utils/zstd_delta.h"

// The frame header and size limits are libzstd's "experimental" API: stable within the one
// version every build links.
#define ZSTD_STATIC_LINKING_ONLY
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lxu::zstd_delta {
namespace {

// The largest window this build addresses: a 32-bit client maps old files up to 512 MiB, a 64-bit
// one up to 1 GiB, and one frame on top needs the next power of two.
constexpr int kWindowLogLimit = sizeof(void*) == 4 ? ZSTD_WINDOWLOG_MAX_32 : ZSTD_WINDOWLOG_MAX_64;
constexpr std::uint64_t kWindowLimit = std::uint64_t{1} << kWindowLogLimit;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error ZstdError(std::string_view what, std::size_t code) {
  return Error(fmt::format("zstd delta: {}: {}", what, ZSTD_getErrorName(code)));
}

// The smallest window log that reaches from the end of a frame of `frame` bytes back to the start
// of a base of `base` bytes.
int WindowLogFor(std::uint64_t base, std::uint64_t frame) {
  const std::uint64_t span = std::max<std::uint64_t>(base + frame, 1);
  return std::max(static_cast<int>(std::bit_width(span - 1)), ZSTD_WINDOWLOG_MIN);
}

// The largest window a frame may declare over a base of `base` bytes: the base and a whole frame,
// as a power of two, within what this build addresses.
std::uint64_t WindowAllowed(std::uint64_t base) {
  if (base >= kWindowLimit) return kWindowLimit;
  return std::min(std::uint64_t{1} << WindowLogFor(base, kFrameBytes), kWindowLimit);
}

// One frame's output, grown to the largest frame seen and reused, from the caller's allocator.
class FrameBuffer {
 public:
  explicit FrameBuffer(const Allocator& allocator) : allocator_(allocator) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() { Release(); }

  // False when the memory cannot be had.
  bool Reserve(std::size_t size) {
    if (size <= capacity_) return true;
    Release();
    data_ = static_cast<std::uint8_t*>(Custom() ? allocator_.alloc(allocator_.opaque, size)
                                                : std::malloc(size));
    if (data_ == nullptr) return false;
    capacity_ = size;
    return true;
  }
  std::uint8_t* data() const { return data_; }

 private:
  bool Custom() const { return allocator_.alloc != nullptr && allocator_.free != nullptr; }
  void Release() {
    if (data_ == nullptr) return;
    if (Custom()) {
      allocator_.free(allocator_.opaque, data_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
  }

  const Allocator& allocator_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

std::string Where(std::size_t index, std::size_t pos) {
  return fmt::format("frame {} at byte {}", index, pos);
}

struct FrameInfo {
  std::size_t compressed = 0;  // bytes of the delta
  std::size_t content = 0;     // bytes of the new file
};

// Reads the header and extent of the frame that starts `rest` (the `index`th, at byte `pos` of the
// delta; `made` bytes of the new file come before it) and checks everything that bounds its memory
// before any of it is decoded.
Result<FrameInfo> ReadFrame(std::span<const std::uint8_t> rest, std::size_t index, std::size_t pos,
                            std::uint64_t made, std::uint64_t max_new_size,
                            std::uint64_t window_allowed) {
  const auto fail = [&](std::string_view what) -> Result<FrameInfo> {
    return {{}, Error(fmt::format("zstd delta: {}: {}", Where(index, pos), what))};
  };
  ZSTD_frameHeader header{};
  const std::size_t rc = ZSTD_getFrameHeader(&header, rest.data(), rest.size());
  if (ZSTD_isError(rc)) {
    return fail(fmt::format("not a zstd frame ({})", ZSTD_getErrorName(rc)));
  }
  if (rc != 0) return fail("truncated header");
  if (header.frameType == ZSTD_skippableFrame)
    return fail("skippable frames are not part of a delta");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return fail("no content size");
  if (header.frameContentSize > kFrameBytes) {
    return fail(
        fmt::format("content size {} is more than {} bytes", header.frameContentSize, kFrameBytes));
  }
  if (header.frameContentSize > max_new_size - made) {
    return fail(fmt::format("the new file would be larger than {} bytes", max_new_size));
  }
  if (header.checksumFlag == 0) return fail("no checksum");
  if (header.dictID != 0) return fail(fmt::format("asks for dictionary {}", header.dictID));
  if (header.windowSize > window_allowed) {
    return fail(fmt::format("window of {} bytes, more than the {} allowed", header.windowSize,
                            window_allowed));
  }
  const std::size_t compressed = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
  if (ZSTD_isError(compressed)) return fail(ZSTD_getErrorName(compressed));
  return {{compressed, static_cast<std::size_t>(header.frameContentSize)}, {}};
}

}  // namespace

Error Encode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target, int level,
             const ByteSink& out, std::size_t frame_bytes) {
  if (frame_bytes == 0 || frame_bytes > kFrameBytes) {
    return Error(
        fmt::format("zstd delta: frame size {} is not between 1 and {}", frame_bytes, kFrameBytes));
  }
  if (target.empty()) return {};
  const std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx(ZSTD_createCCtx());
  if (cctx == nullptr) return Error("zstd delta: cannot make a compression context");
  // One thread: multi-threaded zstd output depends on the job split.
  for (const auto& [param, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
        std::pair{ZSTD_c_checksumFlag, 1}, std::pair{ZSTD_c_contentSizeFlag, 1},
        std::pair{ZSTD_c_nbWorkers, 0}}) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(rc)) return ZstdError("cannot set a compression parameter", rc);
  }
  std::vector<std::uint8_t> frame(ZSTD_compressBound(std::min(frame_bytes, target.size())));
  for (std::size_t pos = 0; pos < target.size();) {
    const std::size_t n = std::min(frame_bytes, target.size() - pos);
    const int window_log = WindowLogFor(base.size(), n);
    if (window_log > kWindowLogLimit) {
      return Error(fmt::format(
          "zstd delta: an old file of {} bytes needs a window of 2^{} bytes, more than 2^{}",
          base.size(), window_log, kWindowLogLimit));
    }
    std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
    if (ZSTD_isError(rc)) return ZstdError("cannot set the window", rc);
    // A prefix serves one frame only; every frame refers to the whole old file again.
    rc = ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size());
    if (ZSTD_isError(rc)) return ZstdError("cannot refer to the old file", rc);
    // One call with the whole frame in hand: libzstd then keeps no window-sized input buffer, and
    // writes the frame's content size into its header.
    const std::size_t size =
        ZSTD_compress2(cctx.get(), frame.data(), frame.size(), target.data() + pos, n);
    if (ZSTD_isError(size)) return ZstdError("cannot compress", size);
    if (Error err = out(std::span<const std::uint8_t>(frame.data(), size)); !err.ok()) return err;
    pos += n;
  }
  return {};
}

Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
            std::uint64_t max_new_size, const ByteSink& out, const Allocator& allocator) {
  const std::uint64_t window_allowed = WindowAllowed(base.size());
  // The first walk reads every frame's header and extent, so that a delta that cannot make a whole
  // file (truncated, oversized, trailing bytes) is refused before any of it reaches `out`.
  std::uint64_t total = 0;
  for (std::size_t pos = 0, index = 1; pos < delta.size(); ++index) {
    const Result<FrameInfo> frame =
        ReadFrame(delta.subspan(pos), index, pos, total, max_new_size, window_allowed);
    if (!frame.ok()) return frame.err;
    total += frame.value.content;
    pos += frame.value.compressed;
  }
  if (total == 0) return {};

  const bool custom = allocator.alloc != nullptr && allocator.free != nullptr;
  const ZSTD_customMem mem =
      custom ? ZSTD_customMem{allocator.alloc, allocator.free, allocator.opaque} : ZSTD_defaultCMem;
  const std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx_advanced(mem));
  if (dctx == nullptr) return Error("zstd delta: cannot make a decompression context");
  std::size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax,
                                          static_cast<int>(std::bit_width(window_allowed) - 1));
  if (ZSTD_isError(rc)) return ZstdError("cannot set the window limit", rc);

  FrameBuffer buffer(allocator);
  std::uint64_t made_total = 0;
  for (std::size_t pos = 0, index = 1; pos < delta.size(); ++index) {
    const std::span<const std::uint8_t> rest = delta.subspan(pos);
    const FrameInfo frame =  // checked in the first walk
        ReadFrame(rest, index, pos, made_total, max_new_size, window_allowed).value;
    if (frame.content != 0) {
      if (!buffer.Reserve(frame.content)) {
        return Error(fmt::format("zstd delta: {}: no memory for {} bytes", Where(index, pos),
                                 frame.content));
      }
      // A prefix serves one frame only. Decoding the frame in one call into a buffer that holds
      // all of it lets libzstd read the base where it lies: no window buffer is allocated.
      rc = ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size());
      if (ZSTD_isError(rc)) return ZstdError("cannot refer to the old file", rc);
      const std::size_t made = ZSTD_decompressDCtx(dctx.get(), buffer.data(), frame.content,
                                                   rest.data(), frame.compressed);
      if (ZSTD_isError(made)) return ZstdError(Where(index, pos), made);
      if (made != frame.content) {
        return Error(fmt::format("zstd delta: {}: made {} bytes, not the {} declared",
                                 Where(index, pos), made, frame.content));
      }
      if (Error err = out(std::span<const std::uint8_t>(buffer.data(), made)); !err.ok()) {
        return err;
      }
    }
    made_total += frame.content;
    pos += frame.compressed;
  }
  return {};
}

}  // namespace lxu::zstd_delta
