// Applies every input as a zstd delta (after its first byte, which picks how much of a fixed old
// file is the base) with a small limit on the new file, and checks what reaches the sink: whole
// non-empty frames within the limit, and the sink's error returned as it was.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "utils/zstd_delta.h"
#include "zstd_delta_base.h"

namespace {

using lxu::fuzz::Check;

constexpr std::uint64_t kMaxNewBytes = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> base = lxu::fuzz::ZstdDeltaBaseFor(data[0]);
  const std::span<const std::uint8_t> delta(data + 1, size - 1);

  std::uint64_t made = 0;
  std::size_t pieces = 0;
  const lxu::Error err =
      lxu::zstd_delta::Apply(base, delta, kMaxNewBytes, [&](std::span<const std::uint8_t> piece) {
        Check(!piece.empty(), "an empty piece handed on");
        Check(piece.size() <= lxu::zstd_delta::kFrameBytes, "a piece larger than a frame");
        made += piece.size();
        ++pieces;
        Check(made <= kMaxNewBytes, "more than the limit handed on");
        return lxu::Error();
      });
  if (!err.ok()) {
    Check(err.message().starts_with("zstd delta: "), "an error without its prefix", err.message());
  }
  if (pieces == 0) return 0;

  // The sink's own error stops the decoder at once and comes back unchanged.
  std::size_t calls = 0;
  const lxu::Error stopped =
      lxu::zstd_delta::Apply(base, delta, kMaxNewBytes, [&](std::span<const std::uint8_t>) {
        ++calls;
        return lxu::Error("sink full");
      });
  Check(calls == 1, "the decoder went on after the sink's error");
  Check(stopped.message() == "sink full", "the sink's error was not returned", stopped.message());
  return 0;
}
