// The "bsdiff" delta format (bsdiff 4: "BSDIFF40", the three bzip2 blocks of control, difference
// and extra data) applied with bounded memory: the old file is read in place (a read-only mapping)
// and the new one handed on in pieces.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "utils/byte_sink.h"

namespace lxu::bspatch {

// Applies `patch` to `base`, handing the new file to `out` in order. Every length and offset is
// checked before use: a header or block that is short or malformed, a negative length, a control
// entry that reads past the old file or writes past the new size, a new size above
// `max_new_size`, blocks that end early or carry data past their end: an error. What reached `out`
// before an error is the caller's to discard.
Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
            std::uint64_t max_new_size, const ByteSink& out);

}  // namespace lxu::bspatch
