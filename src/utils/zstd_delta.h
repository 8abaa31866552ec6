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

// Writes the delta that makes `target` from `base` to `out`, at zstd level `level`. The same
// inputs and level give the same bytes.
Error Encode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target, int level,
             const ByteSink& out);

// Applies `delta` to `base`, handing the new file to `out` frame by frame. Refused before anything
// of a frame reaches `out`: a frame without its content size or with more than kFrameBytes, a
// window larger than the base and one frame need, a total past `max_new_size`, trailing or
// truncated data. Each frame's checksum is checked before its bytes are handed on. An empty delta
// makes an empty file.
Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
            std::uint64_t max_new_size, const ByteSink& out);

}  // namespace lxu::zstd_delta
