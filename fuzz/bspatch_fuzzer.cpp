// Applies every input as a bsdiff patch to a small fixed old file and checks what the patcher
// hands on: pieces of at most a piece's size, never more than the limit, on success exactly the
// size the header declares; its working memory stays within three decompressors and one piece and
// all of it is given back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "utils/bspatch.h"

namespace {

// The seeds in fuzz/corpus/bspatch are patches made from this file (scripts/make-fuzz-corpus.sh).
std::vector<std::uint8_t> OldFile() {
  const std::string line = "LxUpdater package content, partly repetitive. ";
  std::vector<std::uint8_t> old;
  for (int i = 0; i < 20; ++i) old.insert(old.end(), line.begin(), line.end());
  for (int b = 0; b < 256; ++b) old.push_back(static_cast<std::uint8_t>(b));
  return old;
}

constexpr std::uint64_t kMaxNewSize = 64 << 10;
// Three decompressors of level-9 blocks and one piece, with room to spare.
constexpr std::size_t kMaxWorkingMemory = std::size_t{13} << 20;

struct Counter {
  std::size_t now = 0;
  std::size_t peak = 0;
  std::size_t blocks = 0;

  static void* Allocate(void* opaque, std::size_t bytes) {
    auto* self = static_cast<Counter*>(opaque);
    void* block = std::malloc(bytes + sizeof(std::max_align_t));
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = bytes;
    self->now += bytes;
    self->peak = std::max(self->peak, self->now);
    ++self->blocks;
    return static_cast<char*>(block) + sizeof(std::max_align_t);
  }
  static void Release(void* opaque, void* p) {
    auto* self = static_cast<Counter*>(opaque);
    void* block = static_cast<char*>(p) - sizeof(std::max_align_t);
    self->now -= *static_cast<std::size_t*>(block);
    --self->blocks;
    std::free(block);
  }
};

const std::vector<std::uint8_t>* old_file = nullptr;

// The header's new size, as the format writes it; -1 when the input has no header.
std::int64_t DeclaredSize(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return -1;
  std::uint64_t v = 0;
  for (int i = 31; i >= 24; --i) v = (v << 8) | data[i];
  const auto magnitude = static_cast<std::int64_t>(v & ~(std::uint64_t{1} << 63));
  return (v >> 63) != 0 ? -magnitude : magnitude;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  old_file = new std::vector<std::uint8_t>(OldFile());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Counter counter;
  std::uint64_t made = 0;
  const lxu::Error err = lxu::bspatch::Apply(
      *old_file, std::span<const std::uint8_t>(data, size), kMaxNewSize,
      [&made](std::span<const std::uint8_t> piece) {
        lxu::fuzz::Check(!piece.empty(), "empty piece handed on");
        lxu::fuzz::Check(piece.size() <= lxu::bspatch::kPieceBytes, "piece above the piece size");
        made += piece.size();
        lxu::fuzz::Check(made <= kMaxNewSize, "more than the limit handed on");
        return lxu::Error();
      },
      lxu::bspatch::Memory{&Counter::Allocate, &Counter::Release, &counter});
  if (err.ok()) {
    lxu::fuzz::Check(static_cast<std::int64_t>(made) == DeclaredSize(data, size),
                     "the new file's size differs from the header's");
  } else {
    lxu::fuzz::Check(err.message().rfind("bsdiff patch: ", 0) == 0, "unexpected error text",
                     err.message());
  }
  lxu::fuzz::Check(counter.blocks == 0 && counter.now == 0, "working memory not given back");
  lxu::fuzz::Check(counter.peak <= kMaxWorkingMemory, "working memory above the bound");
  return 0;
}
