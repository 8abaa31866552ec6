// The old file the zstd delta fuzzer applies its inputs to, shared with the program that writes
// its seeds. Text and pseudo-random bytes, so that deltas against it hold both matches and
// literals; the first byte of an input picks how much of it is the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lxu::fuzz {

inline const std::vector<std::uint8_t>& ZstdDeltaBase() {
  static const std::vector<std::uint8_t> base = [] {
    std::vector<std::uint8_t> bytes;
    constexpr std::string_view kText = "LxUpdater old file: a library that a release patches. ";
    std::uint32_t state = 0x2545F491;
    while (bytes.size() < 16384) {
      bytes.insert(bytes.end(), kText.begin(), kText.end());
      for (int i = 0; i < 200; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes.push_back(static_cast<std::uint8_t>(state >> 24));
      }
    }
    bytes.resize(16384);
    return bytes;
  }();
  return base;
}

// The old file for an input whose first byte is `selector`: none of the base at 0, all at 255.
inline std::span<const std::uint8_t> ZstdDeltaBaseFor(std::uint8_t selector) {
  const std::vector<std::uint8_t>& base = ZstdDeltaBase();
  return {base.data(), base.size() * selector / 255};
}

}  // namespace lxu::fuzz
