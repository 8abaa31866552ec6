#include "utils/md5_lanes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/file_ops.h"
#include "utils/file_wrapper.h"
#include "utils/hash_wrapper.h"

namespace lxu::hash_wrapper {
namespace {

using Word = std::uint32_t;
// One word of every lane; GCC lowers the operations to whatever vector width the target has.
typedef Word Lanes __attribute__((vector_size(kMd5Lanes * sizeof(Word))));

constexpr std::size_t kBlock = 64;
// Read size per lane: large enough to amortise the system calls, and 16 of them stay in L2.
constexpr std::size_t kChunk = 64 * 1024;
// The chunk, and room to pad the last bytes into two blocks.
constexpr std::size_t kLaneBuffer = kChunk + 2 * kBlock;

constexpr Word kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr Word kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

struct LaneStates {
  Word abcd[4][kMd5Lanes];
};

Word LoadLittleEndian(const unsigned char* p) {
  return Word{p[0]} | Word{p[1]} << 8 | Word{p[2]} << 16 | Word{p[3]} << 24;
}

// Where the loader can pick a clone per CPU, AVX-512 and AVX2 widen the lanes' registers.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__clang__)
#define LXU_MD5_CLONES [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#else
#define LXU_MD5_CLONES
#endif

// Runs `blocks` 64-byte blocks of every lane, `data[l]` being lane l's next block, through MD5's
// compression function.
LXU_MD5_CLONES
void HashBlocks(LaneStates& states, const unsigned char* const* data, std::size_t blocks) {
  Lanes a, b, c, d;
  for (std::size_t l = 0; l < kMd5Lanes; ++l) {
    a[l] = states.abcd[0][l];
    b[l] = states.abcd[1][l];
    c[l] = states.abcd[2][l];
    d[l] = states.abcd[3][l];
  }
  for (std::size_t k = 0; k < blocks; ++k) {
    Lanes m[16];
    for (std::size_t i = 0; i < 16; ++i) {
      for (std::size_t l = 0; l < kMd5Lanes; ++l)
        m[i][l] = LoadLittleEndian(data[l] + k * kBlock + 4 * i);
    }
    const Lanes a0 = a, b0 = b, c0 = c, d0 = d;
#define LXU_MD5_STEP(f, i, g)                             \
  {                                                       \
    const Lanes t = a + (f) + kSine[i] + m[g];            \
    a = d;                                                \
    d = c;                                                \
    c = b;                                                \
    b = b + ((t << kShift[i]) | (t >> (32 - kShift[i]))); \
  }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) LXU_MD5_STEP((b & c) | (~b & d), i, i)
#pragma GCC unroll 16
    for (int i = 16; i < 32; ++i) LXU_MD5_STEP((d & b) | (~d & c), i, (5 * i + 1) & 15)
#pragma GCC unroll 16
    for (int i = 32; i < 48; ++i) LXU_MD5_STEP(b ^ c ^ d, i, (3 * i + 5) & 15)
#pragma GCC unroll 16
    for (int i = 48; i < 64; ++i) LXU_MD5_STEP(c ^ (b | ~d), i, (7 * i) & 15)
#undef LXU_MD5_STEP
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  for (std::size_t l = 0; l < kMd5Lanes; ++l) {
    states.abcd[0][l] = a[l];
    states.abcd[1][l] = b[l];
    states.abcd[2][l] = c[l];
    states.abcd[3][l] = d[l];
  }
}

struct Lane {
  bool busy = false;
  bool ended = false;  // the file is read whole and its padding is in the buffer
  std::size_t tag = 0;
  platform::UniqueFd file;
  std::uint64_t length = 0;
  unsigned char* buffer = nullptr;
  std::size_t have = 0;  // bytes in the buffer
  std::size_t at = 0;    // bytes of them hashed
};

// Appends MD5's padding and the bit length after the unhashed tail, moved to the buffer's start.
void Pad(Lane& lane) {
  const std::size_t tail = lane.have - lane.at;
  std::memmove(lane.buffer, lane.buffer + lane.at, tail);
  const std::size_t total = tail + 9 <= kBlock ? kBlock : 2 * kBlock;
  std::memset(lane.buffer + tail, 0, total - tail);
  lane.buffer[tail] = 0x80;
  const std::uint64_t bits = lane.length * 8;
  for (int i = 0; i < 8; ++i)
    lane.buffer[total - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  lane.at = 0;
  lane.have = total;
  lane.ended = true;
}

// Tops the lane up to at least one whole block; false when the file cannot be read.
bool Fill(Lane& lane) {
  while (lane.have - lane.at < kBlock && !lane.ended) {
    const std::size_t tail = lane.have - lane.at;
    std::memmove(lane.buffer, lane.buffer + lane.at, tail);
    lane.at = 0;
    lane.have = tail;
    auto n = platform::ReadSome(lane.file.get(), lane.buffer + tail,
                                static_cast<std::intptr_t>(kChunk - tail));
    if (!n.ok() || n.value < 0) return false;
    if (n.value == 0) {
      Pad(lane);
    } else {
      lane.have += static_cast<std::size_t>(n.value);
      lane.length += static_cast<std::uint64_t>(n.value);
    }
  }
  return true;
}

// Lane l's digest: its four state words, each least significant byte first.
std::string LaneDigest(const LaneStates& states, std::size_t l) {
  unsigned char digest[16];
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 4; ++i)
      digest[4 * w + i] = static_cast<unsigned char>(states.abcd[w][l] >> (8 * i));
  }
  return ToHex(digest, sizeof digest);
}

}  // namespace

void HashFilesMD5(const std::function<std::optional<FileToHash>()>& next,
                  const std::function<void(std::size_t tag, std::string md5)>& done,
                  const std::atomic<bool>* cancel) {
  // One allocation for every lane, and a last one of zeros that idle lanes hash in vain.
  std::vector<unsigned char> memory((kMd5Lanes + 1) * kLaneBuffer);
  const unsigned char* idle = memory.data() + kMd5Lanes * kLaneBuffer;
  Lane lanes[kMd5Lanes];
  LaneStates states{};
  bool more = true;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return;
    std::size_t busy = 0;
    for (std::size_t l = 0; l < kMd5Lanes; ++l) {
      Lane& lane = lanes[l];
      while (!lane.busy && more) {
        std::optional<FileToHash> file = next();
        if (!file) {
          more = false;
          break;
        }
        auto opened = file_wrapper::Exists(file->path) ? platform::OpenForReading(file->path)
                                                       : Result<platform::UniqueFd>();
        if (!opened.ok() || !opened.value.valid()) {
          done(file->tag, std::string());
          continue;
        }
        lane = Lane{};
        lane.busy = true;
        lane.tag = file->tag;
        lane.file = std::move(opened.value);
        lane.buffer = memory.data() + l * kLaneBuffer;
        for (int w = 0; w < 4; ++w) states.abcd[w][l] = kInit[w];
      }
      if (lane.busy && !Fill(lane)) {
        lane.busy = false;
        lane.file = platform::UniqueFd();
        done(lane.tag, std::string());
        // Refilled on the next round.
      }
      busy += lane.busy ? 1 : 0;
    }
    if (busy == 0) {
      if (!more) return;
      continue;
    }
    // As many blocks as every busy lane holds; the next round refills the lanes that ran short.
    std::size_t blocks = kChunk / kBlock;
    const unsigned char* data[kMd5Lanes];
    for (std::size_t l = 0; l < kMd5Lanes; ++l) {
      const Lane& lane = lanes[l];
      data[l] = lane.busy ? lane.buffer + lane.at : idle;
      if (lane.busy) blocks = std::min(blocks, (lane.have - lane.at) / kBlock);
    }
    HashBlocks(states, data, blocks);
    for (std::size_t l = 0; l < kMd5Lanes; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy) continue;
      lane.at += blocks * kBlock;
      if (lane.ended && lane.at == lane.have) {
        lane.busy = false;
        lane.file = platform::UniqueFd();
        done(lane.tag, LaneDigest(states, l));
      }
    }
  }
}

}  // namespace lxu::hash_wrapper
