// Writes the zstd delta fuzzer's seeds into the folder given: real deltas made by the encoder
// against the fuzzer's own old file, each behind the byte that picks how much of it is the base.
// scripts/make-fuzz-corpus.sh builds and runs it.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "utils/zstd_delta.h"
#include "zstd_delta_base.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string folder;
bool failed = false;

Bytes Slice(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Writes the seed `name`: the selector byte, then the delta from the base it selects to `target`
// in frames of `frame_bytes`, then `tail`.
void Put(const std::string& name, std::uint8_t selector, const Bytes& target,
         std::size_t frame_bytes, const Bytes& tail = {}) {
  Bytes seed{selector};
  const lxu::Error err = lxu::zstd_delta::Encode(
      lxu::fuzz::ZstdDeltaBaseFor(selector), target, 19,
      [&](std::span<const std::uint8_t> piece) {
        seed.insert(seed.end(), piece.begin(), piece.end());
        return lxu::Error();
      },
      frame_bytes);
  seed.insert(seed.end(), tail.begin(), tail.end());
  std::FILE* file = err.ok() ? std::fopen((folder + "/" + name).c_str(), "wb") : nullptr;
  if (file == nullptr || std::fwrite(seed.data(), 1, seed.size(), file) != seed.size()) {
    std::fprintf(stderr, "zstd_delta_seeds: cannot write %s: %s\n", name.c_str(),
                 err.ToString().c_str());
    failed = true;
  }
  if (file != nullptr && std::fclose(file) != 0) failed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zstd_delta_seeds <folder>\n");
    return 2;
  }
  folder = argv[1];
  const std::span<const std::uint8_t> base = lxu::fuzz::ZstdDeltaBaseFor(255);

  // A patch: a few bytes changed, some inserted, a run dropped.
  Bytes patched = Slice(base, 0, base.size());
  patched[100] ^= 0xFF;
  patched[5000] = 'X';
  patched.insert(patched.begin() + 9000, {'n', 'e', 'w', ' ', 'c', 'o', 'd', 'e'});
  patched.erase(patched.begin() + 12000, patched.begin() + 12300);
  Put("patch", 255, patched, lxu::zstd_delta::kFrameBytes);
  Put("patch_in_frames", 255, patched, 4096);
  Put("patch_trailing_byte", 255, patched, 4096, {0x28});
  // The end of the old file moved to the front: matches far back into the base.
  Bytes moved = Slice(base, 12288, base.size());
  const Bytes front = Slice(base, 0, 8192);
  moved.insert(moved.end(), front.begin(), front.end());
  Put("moved", 255, moved, 4096);
  // Half of the old file as the base, and none: literals only.
  Put("half_base", 128, Slice(base, 0, 4096), 1024);
  Put("no_base", 0, Slice(base, 0, 3000), 1000);
  Put("one_byte_frames", 255, Slice(base, 50, 54), 1);
  return failed ? 1 : 0;
}
