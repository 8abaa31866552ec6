// Applies every input as a bsdiff patch to a small fixed old file and checks what the patcher
// hands on: pieces of at most a piece's size, never more than the limit, on success exactly the
// size the header declares; its working memory stays within three decompressors and one piece and
// all of it is given back. Mutated bytes of a compressed block rarely survive bzip2's checksums,
// so the mutator mostly changes a block's content or the header's new size and compresses anew.
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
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

// ---- the mutator ----

constexpr std::size_t kMaxBlock = 64 << 10;

using Bytes = std::vector<std::uint8_t>;

std::uint64_t ReadField(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void PutField(Bytes& to, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) to.push_back(static_cast<std::uint8_t>(v));
}

// A block's content, when it is one whole bzip2 stream of at most kMaxBlock bytes.
bool Unpack(const std::uint8_t* data, std::size_t size, Bytes& to) {
  to.resize(kMaxBlock);
  unsigned made = kMaxBlock;
  char none = 0;
  const int rc = BZ2_bzBuffToBuffDecompress(
      reinterpret_cast<char*>(to.data()), &made,
      size == 0 ? &none : const_cast<char*>(reinterpret_cast<const char*>(data)),
      static_cast<unsigned>(size), 0, 0);
  to.resize(made);
  return rc == BZ_OK;
}

bool Pack(const Bytes& content, Bytes& to) {
  unsigned size = static_cast<unsigned>(content.size() + content.size() / 100 + 600);
  Bytes packed(size);
  char none = 0;
  // Level 1: the decompressor's state is a ninth of level 9's, so more inputs run per second.
  const int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(packed.data()), &size,
      content.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(content.data())),
      static_cast<unsigned>(content.size()), 1, 0, 0);
  if (rc != BZ_OK) return false;
  to.insert(to.end(), packed.begin(), packed.begin() + size);
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 4 == 0 || size < 32 || std::memcmp(data, "BSDIFF40", 8) != 0) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  const std::uint64_t control_length = ReadField(data + 8);
  const std::uint64_t diff_length = ReadField(data + 16);
  std::uint64_t new_size = ReadField(data + 24);
  if (control_length > size - 32 || diff_length > size - 32 - control_length) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  Bytes blocks[3];
  const std::uint8_t* at = data + 32;
  const std::size_t lengths[3] = {
      static_cast<std::size_t>(control_length), static_cast<std::size_t>(diff_length),
      size - 32 - static_cast<std::size_t>(control_length + diff_length)};
  for (int i = 0; i < 3; ++i) {
    if (!Unpack(at, lengths[i], blocks[i])) return LLVMFuzzerMutate(data, size, max_size);
    at += lengths[i];
  }

  const unsigned choice = random() % 5;
  if (choice < 3) {
    Bytes& block = blocks[choice];
    const std::size_t room = std::min<std::size_t>(kMaxBlock, block.size() * 2 + 64);
    const std::size_t old_size = block.size();
    block.resize(room);
    block.resize(LLVMFuzzerMutate(block.data(), old_size, room));
  } else if (choice == 3) {
    // The new size a little off the blocks' own, or any size at all.
    new_size = random() % 2 == 0 ? new_size + (random() % 17) - 8 : ReadField(data + 24) ^ random();
  } else {
    // The new size the control block declares, with every entry's lengths as it gives them.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i + 24 <= blocks[0].size(); i += 24) {
      total += ReadField(blocks[0].data() + i) + ReadField(blocks[0].data() + i + 8);
    }
    new_size = total;
  }

  Bytes packed[3];
  for (int i = 0; i < 3; ++i) {
    if (!Pack(blocks[i], packed[i])) return LLVMFuzzerMutate(data, size, max_size);
  }
  Bytes patch(data, data + 8);
  PutField(patch, packed[0].size());
  PutField(patch, packed[1].size());
  PutField(patch, new_size);
  for (const Bytes& block : packed) patch.insert(patch.end(), block.begin(), block.end());
  if (patch.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, patch.data(), patch.size());
  return patch.size();
}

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
