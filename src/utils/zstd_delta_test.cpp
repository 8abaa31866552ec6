#include "utils/zstd_delta.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace lxu::zstd_delta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

Bytes Random(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// `base` with an edit every `stride` bytes or so: a run overwritten, new bytes inserted, or a run
// deleted. The first 8 KiB always stay as they are.
Bytes Edited(const Bytes& base, std::uint64_t seed, std::size_t stride = 16384) {
  std::mt19937_64 rng(seed);
  Bytes out;
  std::size_t pos = 0;
  while (pos < base.size()) {
    const auto keep =
        std::min(base.size() - pos, stride / 2 + static_cast<std::size_t>(rng() % stride));
    out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(pos),
               base.begin() + static_cast<std::ptrdiff_t>(pos + keep));
    pos += keep;
    const auto run = static_cast<std::size_t>(1 + rng() % 64);
    switch (rng() % 3) {
      case 0:  // overwrite
        for (std::size_t i = 0; i < run && pos < base.size(); ++i, ++pos) {
          out.push_back(static_cast<std::uint8_t>(rng()));
        }
        break;
      case 1:  // insert
        for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default:  // delete
        pos += std::min(run, base.size() - pos);
        break;
    }
  }
  return out;
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes EncodeAll(const Bytes& base, const Bytes& target, std::size_t frame_bytes = kFrameBytes,
                int level = 3) {
  Bytes delta;
  const Error err = Encode(
      base, target, level,
      [&](std::span<const std::uint8_t> piece) {
        delta.insert(delta.end(), piece.begin(), piece.end());
        return Error();
      },
      frame_bytes);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return delta;
}

struct Applied {
  Bytes bytes;
  std::vector<std::size_t> pieces;  // the size of each piece handed on
  Error err;
};

Applied ApplyAll(const Bytes& base, const Bytes& delta, std::uint64_t max_new_size = kNoLimit) {
  Applied applied;
  applied.err = Apply(base, delta, max_new_size, [&](std::span<const std::uint8_t> piece) {
    applied.bytes.insert(applied.bytes.end(), piece.begin(), piece.end());
    applied.pieces.push_back(piece.size());
    return Error();
  });
  return applied;
}

// The delta's frames as libzstd delimits them.
std::vector<Bytes> Frames(const Bytes& delta) {
  std::vector<Bytes> frames;
  for (std::size_t pos = 0; pos < delta.size();) {
    const std::size_t size = ZSTD_findFrameCompressedSize(delta.data() + pos, delta.size() - pos);
    if (ZSTD_isError(size)) {
      ADD_FAILURE() << "not a frame at " << pos;
      break;
    }
    frames.push_back(Slice(delta, pos, pos + size));
    pos += size;
  }
  return frames;
}

// One frame made by libzstd directly, with parameters the encoder never uses.
Bytes RawFrame(const Bytes& base, const Bytes& content, int content_size_flag, int checksum_flag,
               int window_log = 0) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  EXPECT_NE(cctx, nullptr);
  EXPECT_FALSE(
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size_flag)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum_flag)));
  if (window_log != 0) {
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log)));
  }
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, base.data(), base.size())));
  Bytes frame(ZSTD_compressBound(content.size()));
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  // Streaming without a pledged size: the only way libzstd leaves the content size out.
  const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(output.pos);
  return frame;
}

void PutLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The fixed parts of a zstd frame, written by hand: magic number, header descriptor, and after the
// caller's header fields one empty last raw block and a checksum.
Bytes HandFrame(std::uint8_t descriptor, const Bytes& fields) {
  Bytes frame;
  PutLe32(frame, ZSTD_MAGICNUMBER);
  frame.push_back(descriptor);
  frame.insert(frame.end(), fields.begin(), fields.end());
  frame.insert(frame.end(), {0x01, 0x00, 0x00});  // last block, raw, empty
  PutLe32(frame, 0);
  return frame;
}

// A frame with a window descriptor (not "single segment") whose window is then declared as 2^log.
Bytes FrameWithWindow(const Bytes& base, const Bytes& content, int log) {
  Bytes frame = RawFrame(base, content, 1, 1, ZSTD_WINDOWLOG_MIN);
  EXPECT_EQ(frame[4] & 0x20, 0) << "single segment frame: no window descriptor";
  // The window descriptor's exponent: the window is 2^(10 + exponent) bytes.
  frame[5] = static_cast<std::uint8_t>((log - ZSTD_WINDOWLOG_MIN) << 3);
  return frame;
}

TEST(ZstdDeltaTest, RoundTrips) {
  const Bytes base = Random(256 << 10, 1);
  const Bytes magic_base = Join({{0x37, 0xA4, 0x30, 0xEC}, Random(64 << 10, 5)});
  struct Case {
    std::string name;
    Bytes base;
    Bytes target;
    std::size_t frame_bytes;
    std::size_t frames;
    bool similar;  // most of the target is in the base
  };
  const Bytes edited = Edited(base, 2);
  const std::vector<Case> cases = {
      {"edited", base, edited, kFrameBytes, 1, true},
      {"several frames", base, edited, 64 << 10, (edited.size() + (64 << 10) - 1) / (64 << 10),
       true},
      {"middle only", base, Slice(base, 64 << 10, 192 << 10), kFrameBytes, 1, true},
      {"moved around", base, Join({Slice(base, 200 << 10, 256 << 10), Slice(base, 0, 100 << 10)}),
       40 << 10, 4, true},
      // Raw content: an old file that opens like a zstd dictionary is still just bytes.
      {"base that reads as a dictionary", magic_base, Edited(magic_base, 6, 4096), kFrameBytes, 1,
       true},
      {"empty base", {}, Random(100 << 10, 3), kFrameBytes, 1, false},
      {"one-byte frames", Random(1024, 4), Random(5, 4), 1, 5, false},
      {"empty target", base, {}, kFrameBytes, 0, false},
      {"both empty", {}, {}, kFrameBytes, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes delta = EncodeAll(c.base, c.target, c.frame_bytes);
    EXPECT_EQ(EncodeAll(c.base, c.target, c.frame_bytes), delta) << "not deterministic";
    const std::vector<Bytes> frames = Frames(delta);
    EXPECT_EQ(frames.size(), c.frames);
    for (const Bytes& frame : frames) {
      EXPECT_LE(ZSTD_getFrameContentSize(frame.data(), frame.size()), c.frame_bytes);
    }
    if (c.similar) {
      EXPECT_LT(delta.size() * 10, c.target.size()) << "the old file was not used";
    }
    const Applied applied = ApplyAll(c.base, delta, c.target.size());
    EXPECT_TRUE(applied.err.ok()) << applied.err.ToString();
    EXPECT_TRUE(applied.bytes == c.target);
    EXPECT_EQ(applied.pieces.size(), c.frames);
  }
}

TEST(ZstdDeltaTest, EncodeRefusesFrameSizesTheDecoderWouldNot) {
  const Bytes base = Random(1024, 1);
  for (const std::size_t frame_bytes : {std::size_t{0}, kFrameBytes + 1}) {
    const Error err = Encode(
        base, base, 3, [](auto) { return Error(); }, frame_bytes);
    EXPECT_THAT(err.message(), HasSubstr("frame size")) << frame_bytes;
  }
}

// A counting allocator: every byte Apply takes for itself goes through it.
struct Counter {
  std::size_t now = 0;
  std::size_t peak = 0;
  std::size_t largest = 0;
};
constexpr std::size_t kHeader = 16;  // keeps malloc's alignment

void* CountedAlloc(void* opaque, std::size_t size) {
  auto* counter = static_cast<Counter*>(opaque);
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  counter->now += size;
  counter->peak = std::max(counter->peak, counter->now);
  counter->largest = std::max(counter->largest, size);
  return block + kHeader;
}

void CountedFree(void* opaque, void* address) {
  if (address == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(address) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<Counter*>(opaque)->now -= size;
  std::free(block);
}

// Full-size frames over a 48 MiB old file: the second frame copies the old file's start, 48 MiB
// back, and applying takes one frame's buffer and little else, the old file not copied.
TEST(ZstdDeltaTest, FullFramesTakeAboutOneFrameOfPrivateMemory) {
  const Bytes base = Random(48 << 20, 7);
  Bytes target = Join(
      {Slice(base, 16 << 20, 48 << 20), Slice(base, 0, 32 << 20), Slice(base, 20 << 20, 21 << 20)});
  std::mt19937_64 rng(8);
  for (int i = 0; i < 64; ++i) target[static_cast<std::size_t>(rng() % target.size())] ^= 0x5A;
  const Bytes delta = EncodeAll(base, target, kFrameBytes, 1);
  ASSERT_EQ(Frames(delta).size(), 3u);
  EXPECT_LT(delta.size(), std::size_t{1} << 20) << "a frame did not reach into the old file";

  Counter counter;
  std::size_t made = 0;
  bool same = true;
  const Error err = Apply(
      base, delta, target.size(),
      [&](std::span<const std::uint8_t> piece) {
        same = same && made + piece.size() <= target.size() &&
               std::memcmp(piece.data(), target.data() + made, piece.size()) == 0;
        made += piece.size();
        return Error();
      },
      Allocator{&CountedAlloc, &CountedFree, &counter});
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(made, target.size());
  EXPECT_TRUE(same);
  EXPECT_EQ(counter.now, 0u) << "memory kept after Apply";
  // The frame buffer is counted, taken once and reused for the later frames...
  EXPECT_EQ(counter.largest, kFrameBytes);
  ASSERT_GE(counter.peak, kFrameBytes);
  // ...and libzstd's own state beside it is small: no window, no copy of the old file.
  const std::size_t own = counter.peak - kFrameBytes;
  EXPECT_LT(own, std::size_t{1} << 20);
  fmt::print(
      "zstd delta: applying {} bytes over a {}-byte old file took a peak of {} bytes of private "
      "memory: the {}-byte frame buffer and {} bytes of libzstd's own\n",
      target.size(), base.size(), counter.peak, kFrameBytes, own);
  RecordProperty("peak_private_bytes", std::to_string(counter.peak));
  RecordProperty("libzstd_own_bytes", std::to_string(own));
}

TEST(ZstdDeltaTest, DifferentOldFileFailsItsChecksum) {
  const Bytes base = Random(256 << 10, 9);
  const Bytes target = Edited(base, 10);
  const Bytes delta = EncodeAll(base, target);
  ASSERT_TRUE(ApplyAll(base, delta).err.ok());
  Bytes other = base;
  other[1000] ^= 0x01;  // copied unchanged into the target (the first 8 KiB are kept)
  const Applied applied = ApplyAll(other, delta);
  EXPECT_THAT(applied.err.message(), HasSubstr("checksum"));
  EXPECT_TRUE(applied.pieces.empty());
}

TEST(ZstdDeltaTest, RefusesHostileDeltas) {
  const Bytes base = Random(64 << 10, 11);
  const Bytes target = Edited(base, 12, 4096);
  const Bytes good = EncodeAll(base, target, 16 << 10);
  const std::vector<Bytes> frames = Frames(good);
  ASSERT_GE(frames.size(), 3u);
  const std::size_t second = frames[0].size();  // where the second frame starts
  const std::string in_first = "frame 1 at byte 0:";
  const std::string in_second = "frame 2 at byte " + std::to_string(second) + ":";
  const std::string after_last =
      "frame " + std::to_string(frames.size() + 1) + " at byte " + std::to_string(good.size());
  const auto flipped = [&](std::size_t at, std::uint8_t bit) {
    Bytes delta = good;
    delta[at] ^= bit;
    return delta;
  };
  const Bytes content = Slice(target, 0, 4096);
  constexpr int kAnyWholeFrames = -1;

  struct Case {
    std::string name;
    Bytes delta;
    std::string message;
    int frames_out;  // whole frames handed on before the refusal
    std::uint64_t max_new_size = kNoLimit;
  };
  const std::vector<Case> cases = {
      {"one byte", Slice(good, 0, 1), in_first + " truncated header", 0},
      {"the magic number only", Slice(good, 0, 4), in_first + " truncated header", 0},
      {"cut in the first frame", Slice(good, 0, second / 2), in_first, 0},
      {"cut in the last frame", Slice(good, 0, good.size() - 1),
       "frame " + std::to_string(frames.size()), 0},
      {"trailing bytes", Join({good, {'J', 'U', 'N', 'K'}}), after_last + ": not a zstd frame", 0},
      {"a trailing zero", Join({good, {0}}), after_last + ": not a zstd frame", 0},
      {"a flipped magic number", flipped(second + 1, 0x10), in_second + " not a zstd frame", 0},
      {"a flipped content bit", flipped(second + frames[1].size() / 2, 0x04), in_second,
       kAnyWholeFrames},
      {"a flipped checksum bit", flipped(second + frames[1].size() - 1, 0x80),
       in_second + " Restored data doesn't match checksum", 1},
      {"no content size", RawFrame(base, content, 0, 1), in_first + " no content size", 0},
      {"no content size after a good frame", Join({frames[0], RawFrame(base, content, 0, 1)}),
       in_second + " no content size", 0},
      {"no checksum", Join({frames[0], RawFrame(base, content, 1, 0)}), in_second + " no checksum",
       0},
      {"content above a frame",
       HandFrame(0xA4, {0x01, 0x00, 0x00, 0x02}),  // 4-byte content size 32 MiB + 1, one segment
       in_first + " content size 33554433 is more than 33554432 bytes", 0},
      {"content above a frame after a good frame",
       Join({frames[0], HandFrame(0xA4, {0x01, 0x00, 0x00, 0x02})}),
       in_second + " content size 33554433", 0},
      {"a dictionary", HandFrame(0x25, {0x07, 0x00}),  // 1-byte dictionary id 7, one segment
       in_first + " asks for dictionary 7", 0},
      {"a skippable frame", Join({frames[0], {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4}}),
       in_second + " skippable frames", 0},
      // A 64 KiB old file and a whole frame need 2^26 bytes of window.
      {"a window above the old file and a frame", FrameWithWindow(base, content, 27),
       in_first + " window of 134217728 bytes", 0},
      {"a window of 2^30", Join({frames[0], FrameWithWindow(base, content, 30)}),
       in_second + " window of 1073741824 bytes", 0},
      {"a window beyond what libzstd decodes", FrameWithWindow(base, content, 32),
       in_first + " not a zstd frame", 0},
      {"a first frame above the limit", good,
       in_first + " the new file would be larger than 16383 bytes", 0, (16 << 10) - 1},
      {"the last frame above the limit", good,
       "frame " + std::to_string(frames.size()) + " at byte " +
           std::to_string(good.size() - frames.back().size()) +
           ": the new file would be larger than " + std::to_string(target.size() - 1) + " bytes",
       0, target.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied applied = ApplyAll(base, c.delta, c.max_new_size);
    ASSERT_FALSE(applied.err.ok());
    EXPECT_THAT(applied.err.message(), StartsWith("zstd delta: "));
    EXPECT_THAT(applied.err.message(), HasSubstr(c.message));
    // Only whole frames of the new file, as made, ever reach the sink.
    if (c.frames_out != kAnyWholeFrames) {
      EXPECT_EQ(applied.pieces.size(), static_cast<std::size_t>(c.frames_out));
    }
    EXPECT_LT(applied.pieces.size(), frames.size());
    EXPECT_TRUE(applied.bytes == Slice(target, 0, applied.bytes.size()));
  }
}

// The window check's edge: a frame may declare the base and a whole frame, rounded up to a power
// of two, and no more.
TEST(ZstdDeltaTest, WindowUpToTheOldFileAndAFrame) {
  const Bytes base = Random(64 << 10, 13);
  const Bytes content = Edited(Slice(base, 0, 16 << 10), 14, 2048);
  const Applied within = ApplyAll(base, FrameWithWindow(base, content, 26));
  EXPECT_TRUE(within.err.ok()) << within.err.ToString();
  EXPECT_TRUE(within.bytes == content);
  EXPECT_THAT(ApplyAll(base, FrameWithWindow(base, content, 27)).err.message(),
              HasSubstr("window of"));
  // With no old file one frame is all a window needs.
  const Bytes alone = Random(8 << 10, 15);
  EXPECT_TRUE(ApplyAll({}, FrameWithWindow({}, alone, 25)).err.ok());
  EXPECT_THAT(ApplyAll({}, FrameWithWindow({}, alone, 26)).err.message(), HasSubstr("window of"));
}

TEST(ZstdDeltaTest, SinkErrorStopsApply) {
  const Bytes base = Random(64 << 10, 16);
  const Bytes target = Edited(base, 17);
  const Bytes delta = EncodeAll(base, target, 16 << 10);
  ASSERT_GE(Frames(delta).size(), 3u);
  int calls = 0;
  const Error err = Apply(base, delta, kNoLimit, [&](std::span<const std::uint8_t>) {
    return ++calls == 2 ? Error("disk full") : Error();
  });
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(calls, 2);

  const Error encode_err = Encode(
      base, target, 3, [&](std::span<const std::uint8_t>) { return Error("disk full"); }, 16 << 10);
  EXPECT_EQ(encode_err.message(), "disk full");
}

}  // namespace
}  // namespace lxu::zstd_delta
