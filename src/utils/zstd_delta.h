// The "zstd" delta format: a series of independent zstd frames, each making at most kFrameBytes of
// the new file and each compressed with the whole old file as its prefix (long-distance matching,
// content size and checksum in every frame). Applying needs the old file in memory (a read-only
// mapping) and about one frame of private memory, whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "utils/byte_sink.h"

namespace lxu::zstd_delta {

// New-file bytes per frame.
inline constexpr std::size_t kFrameBytes = std::size_t{32} << 20;

// Where Apply takes its private memory from (the frame buffer and libzstd's own state), so that a
// test can count it. Left empty (either function null), the C library's heap.
struct Allocator {
  void* (*alloc)(void* opaque, std::size_t size) = nullptr;
  void (*free)(void* opaque, void* address) = nullptr;
  void* opaque = nullptr;
};

// Writes the delta that makes `target` from `base` to `out`, at zstd level `level`, one frame of at
// most `frame_bytes` (1 to kFrameBytes; tests use smaller frames) of `target` at a time. The same
// inputs and level give the same bytes; an empty target gives an empty delta. Fails, having written
// part of the delta or none, when libzstd does, when `out` does (its error is returned), or when
// the base is too large for the window this build can address.
Error Encode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target, int level,
             const ByteSink& out, std::size_t frame_bytes = kFrameBytes);

// Applies `delta` to `base`, handing the new file to `out` frame by frame. Every frame header is
// read first, so these are refused before anything reaches `out`: a frame without its content size
// or checksum or with more than kFrameBytes, a window larger than the base and one frame need (or
// than this build addresses), a total past `max_new_size`, skippable frames, trailing or truncated
// data. A frame that fails to decode or to match its checksum is refused before any of it reaches
// `out`; the frames before it have been handed on. An error from `out` is returned as it is.
// An empty delta makes an empty file. Private memory: one buffer of the largest frame and
// libzstd's decoding state; the base is read where it lies, never copied.
Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
            std::uint64_t max_new_size, const ByteSink& out, const Allocator& allocator = {});

}  // namespace lxu::zstd_delta
