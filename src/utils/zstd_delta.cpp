#include "utils/zstd_delta.h"

#include "utils/parallel.h"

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
struct FreeCDict {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct FreeCCtxParams {
  void operator()(ZSTD_CCtx_params* p) const { ZSTD_freeCCtxParams(p); }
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
             const ByteSink& out, std::size_t frame_bytes, unsigned threads) {
  if (frame_bytes == 0 || frame_bytes > kFrameBytes) {
    return Error(
        fmt::format("zstd delta: frame size {} is not between 1 and {}", frame_bytes, kFrameBytes));
  }
  if (target.empty()) return {};
  const int first_window_log = WindowLogFor(base.size(), std::min(frame_bytes, target.size()));
  if (first_window_log > kWindowLogLimit) {
    return Error(fmt::format(
        "zstd delta: an old file of {} bytes needs a window of 2^{} bytes, more than 2^{}",
        base.size(), first_window_log, kWindowLogLimit));
  }
  // libzstd's own workers stay off: multi-threaded zstd output depends on the job split. Frames
  // are independent, so several are compressed at once instead, each the same whatever the count.
  const std::pair<ZSTD_cParameter, int> settings[] = {
      {ZSTD_c_compressionLevel, level}, {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_checksumFlag, 1},         {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_nbWorkers, 0},            {ZSTD_c_windowLog, first_window_log}};
  // At the optimal parser's levels the old file is indexed once, into a dictionary of raw content
  // that every frame starts from (a copy of its match tables, far cheaper than indexing again).
  // Raw content gives frames with no dictionary ID that decode with the old file as their prefix,
  // as Apply does. Long-distance matching does not reach into such a dictionary, so at the faster
  // levels, whose small tables find little in a large old file without it, every frame takes the
  // old file as its prefix instead: indexing is cheap there.
  const bool prepared =
      !base.empty() &&
      ZSTD_getCParams(level, std::min(frame_bytes, target.size()), base.size()).strategy >=
          ZSTD_btopt;
  std::unique_ptr<ZSTD_CDict, FreeCDict> cdict;
  if (prepared) {
    const std::unique_ptr<ZSTD_CCtx_params, FreeCCtxParams> params(ZSTD_createCCtxParams());
    if (params == nullptr) return Error("zstd delta: cannot make compression parameters");
    // Without long-distance matching the tables alone must find the old file's matches: an old
    // file past 64 MiB gets larger ones than the level's (up to 2^25 tree and 2^24 hash entries,
    // 192 MiB, which measured within 0.2 % of the prefix's delta on a 177 MB library where the
    // level's tables lost 2.3 %).
    const ZSTD_compressionParameters level_params =
        ZSTD_getCParams(level, std::min(frame_bytes, target.size()), base.size());
    const int chain_log = std::clamp(static_cast<int>(std::bit_width(base.size())) - 3,
                                     static_cast<int>(level_params.chainLog), 25);
    const int hash_log = std::max(static_cast<int>(level_params.hashLog), chain_log - 1);
    for (const auto& [param, value] :
         {settings[0], settings[1], settings[2], settings[3], settings[4], settings[5],
          std::pair{ZSTD_c_chainLog, chain_log}, std::pair{ZSTD_c_hashLog, hash_log}}) {
      const std::size_t rc = ZSTD_CCtxParams_setParameter(params.get(), param, value);
      if (ZSTD_isError(rc)) return ZstdError("cannot set a dictionary parameter", rc);
    }
    cdict.reset(ZSTD_createCDict_advanced2(base.data(), base.size(), ZSTD_dlm_byRef,
                                           ZSTD_dct_rawContent, params.get(), ZSTD_defaultCMem));
    if (cdict == nullptr) return Error("zstd delta: cannot index the old file");
  }
  const std::size_t frames = (target.size() + frame_bytes - 1) / frame_bytes;
  const std::size_t lanes = std::clamp<std::size_t>(threads, 1, frames);
  struct Lane {
    std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx;
    std::vector<std::uint8_t> frame;
    std::size_t size = 0;
    Error err;
  };
  std::vector<Lane> lane(lanes);
  for (Lane& l : lane) {
    l.cctx.reset(ZSTD_createCCtx());
    if (l.cctx == nullptr) return Error("zstd delta: cannot make a compression context");
    for (const auto& [param, value] : settings) {
      const std::size_t rc = ZSTD_CCtx_setParameter(l.cctx.get(), param, value);
      if (ZSTD_isError(rc)) return ZstdError("cannot set a compression parameter", rc);
    }
    l.frame.resize(ZSTD_compressBound(std::min(frame_bytes, target.size())));
  }
  const auto compress = [&](Lane& l, std::size_t index) -> Error {
    const std::size_t pos = index * frame_bytes;
    const std::size_t n = std::min(frame_bytes, target.size() - pos);
    ZSTD_CCtx* cctx = l.cctx.get();
    // A shorter last frame needs no more window than reaches the start of the old file.
    std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, WindowLogFor(base.size(), n));
    if (ZSTD_isError(rc)) return ZstdError("cannot set the window", rc);
    // A dictionary reference lasts across frames and a prefix serves one only, but either way
    // each frame starts from the old file alone: the frames stay independent of each other.
    rc = prepared ? ZSTD_CCtx_refCDict(cctx, cdict.get())
                  : ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
    if (ZSTD_isError(rc)) return ZstdError("cannot refer to the old file", rc);
    // One call with the whole frame in hand: libzstd then keeps no window-sized input buffer, and
    // writes the frame's content size into its header.
    l.size = ZSTD_compress2(cctx, l.frame.data(), l.frame.size(), target.data() + pos, n);
    if (ZSTD_isError(l.size)) return ZstdError("cannot compress", l.size);
    return {};
  };
  // `lanes` frames at a time, handed on in their order.
  for (std::size_t first = 0; first < frames; first += lanes) {
    const std::size_t batch = std::min(lanes, frames - first);
    ParallelFor(batch, batch, [&](std::size_t i) { lane[i].err = compress(lane[i], first + i); });
    for (std::size_t i = 0; i < batch; ++i) {
      if (!lane[i].err.ok()) return lane[i].err;
      if (Error err = out(std::span<const std::uint8_t>(lane[i].frame.data(), lane[i].size));
          !err.ok()) {
        return err;
      }
    }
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
