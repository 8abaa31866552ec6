// The "bsdiff" delta format (bsdiff 4: "BSDIFF40", the three bzip2 blocks of control, difference
// and extra data) applied with bounded memory: the old file is read in place (a read-only mapping)
// and the new one handed on in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "utils/byte_sink.h"

namespace lxu::bspatch {

// The largest piece handed to the sink at once.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Where Apply takes its working memory: the three decompressors' states (about 3.5 MiB each for
// blocks made at bzip2's level 9) and one output buffer of at most kPieceBytes, whatever the file
// sizes. `allocate` returns nullptr when it has nothing to give.
struct Memory {
  void* (*allocate)(void* opaque, std::size_t bytes);
  void (*release)(void* opaque, void* block);
  void* opaque;
};

// Applies `patch` to `base`, handing the new file to `out` in order, in pieces of at most
// kPieceBytes. Every length and offset is checked before use: a header or block that is short or
// malformed, a negative length, a control entry that reads outside the old file, moves the old
// position outside it or writes past the new size, a new size above `max_new_size`, blocks that
// end early or carry data past their end (more entries, bytes or stray input once the new file is
// complete), more entries that advance nothing than the new file has bytes: an error
// ("bsdiff patch: ..."). An error from `out` stops the patch and is returned as it is. What reached
// `out` before an error is the caller's to discard.
Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
            std::uint64_t max_new_size, const ByteSink& out);
// The same with working memory from `memory` (the other takes it from the C heap).
Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
            std::uint64_t max_new_size, const ByteSink& out, const Memory& memory);

}  // namespace lxu::bspatch
