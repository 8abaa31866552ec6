/*
 * Checks the patcher from three sides: against patches the bsdiff program makes, against patches
 * composed here by hand, and against a counting allocator. The hand-made patches begin as Sample,
 * whose entries Compose compresses into Parts; a hostile case changes one part, and Build writes
 * the header and blocks from what is left. ApplyAll collects the pieces, so that the result can be
 * compared with the wanted file or with what Expected works out byte by byte. The generated data
 * comes from fixed seeds, so calling a generator again with the same arguments gives the same
 * bytes.
 */
#include "utils/bspatch.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// The runtime's counter of live heap bytes; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lxu::bspatch {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using lxu::testing::ChildOptions;
using lxu::testing::ChildProcess;
using lxu::testing::ChildStream;
using lxu::testing::TempDir;

// One TiB, far above the new sizes declared here, so a refusal under this limit has another cause.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 40;
constexpr const char* kBsdiff = "/usr/bin/bsdiff";

// The tail takes only the bytes that are left: for 150 bytes the last step starts at 144 and
// copies 6. Tests call this twice with one seed and count on equal results, so the engine must
// stay a local that starts afresh.
Bytes Random(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 engine(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = engine();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// The result and the bytes are kept side by side: after an error `data` and `pieces` still tell
// what had reached the sink.
struct Applied {
  Error err;
  Bytes data;
  std::size_t pieces = 0;
  std::size_t largest_piece = 0;
};

// The sink accepts everything, so an error here comes from the patcher itself. Each piece is
// appended at once, which makes a wrong order show up as wrong data.
Applied ApplyAll(const Bytes& base, const Bytes& patch, std::uint64_t max_new_size = kNoLimit) {
  Applied applied;
  applied.err = Apply(base, patch, max_new_size, [&](std::span<const std::uint8_t> piece) {
    ++applied.pieces;
    applied.largest_piece = std::max(applied.largest_piece, piece.size());
    applied.data.insert(applied.data.end(), piece.begin(), piece.end());
    return Error();
  });
  return applied;
}

// ---- patches made by the publisher's program ----

// The patch the bsdiff program makes from `from` to `to`, or nullopt when it fails.
std::optional<Bytes> Bsdiff(const Bytes& from, const Bytes& to) {
  TempDir dir;
  auto write = [](const std::string& path, const Bytes& bytes) {
    testing::WriteFile(path,
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  write(dir / "old", from);
  write(dir / "new", to);
  ChildOptions options;
  options.in = ChildStream::kNull;
  options.out = ChildStream::kNull;
  options.err = ChildStream::kNull;
  ChildProcess child(kBsdiff, {dir / "old", dir / "new", dir / "patch"}, options);
  // Wait is reached only for a child that started; the patch is read only after an exit status of
  // 0.
  if (!child.started() || child.Wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  const std::string patch = testing::ReadFile(dir / "patch");
  return Bytes(patch.begin(), patch.end());
}

// Keeps the size: one byte in 997 goes up by one (201 of them in 200,000), then up to eight runs
// of 200 bytes are overwritten. The size test keeps the modulus above zero, and a run starts at
// size - 201 at the latest, so it ends inside the buffer.
Bytes Edited(Bytes bytes, std::uint32_t seed) {
  std::mt19937 engine(seed);
  for (std::size_t i = 0; i < bytes.size(); i += 997)
    bytes[i] = static_cast<std::uint8_t>(bytes[i] + 1);
  for (int n = 0; n < 8 && bytes.size() > 600; ++n) {
    const Bytes noise = Random(200, seed + n);
    const std::size_t at = engine() % (bytes.size() - 200);
    std::copy(noise.begin(), noise.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

// The ten insertions measure 300, 317 and so on to 453 bytes, 3765 in total. The + 1 lets one land
// at the very end and keeps the modulus above zero for an empty input.
Bytes Inserted(Bytes bytes, std::uint32_t seed) {
  std::mt19937 engine(seed);
  for (int n = 0; n < 10; ++n) {
    const Bytes noise = Random(300 + 17 * n, seed + n);
    const std::size_t at = engine() % (bytes.size() + 1);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
  }
  return bytes;
}

// Cuts grow from 100 to 1450 bytes, 7750 in all when every round runs. A cut starts more than 2000
// bytes before the end, so even the longest stays inside, and the 5000-byte floor keeps the
// subtraction from wrapping.
Bytes Deleted(Bytes bytes, std::uint32_t seed) {
  std::mt19937 engine(seed);
  for (int n = 0; n < 10 && bytes.size() > 5000; ++n) {
    const std::size_t at = engine() % (bytes.size() - 2000);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + 100 + 150 * n));
  }
  return bytes;
}

// Moves the first third to the end: of 200,000 bytes, the new file starts at old byte 66,666 and
// finishes with old bytes 0 to 66,665. The matches for its tail therefore lie before those for its
// head.
Bytes Swapped(const Bytes& bytes) {
  Bytes swapped(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3), bytes.end());
  swapped.insert(swapped.end(), bytes.begin(),
                 bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3));
  return swapped;
}

struct RealCase {
  const char* name;
  Bytes from;
  Bytes to;
};

std::vector<RealCase> RealCases() {
  const Bytes base = Random(200'000, 1);
  // Text-like content gives the long partial matches that code does.
  Bytes text;
  // 7919 shares no factor with 1000, so the numbers run through all of 0 to 999 before they
  // repeat: 0, 919, 838 and so on. Neighbouring lines differ while the text around the number
  // stays the same.
  for (int i = 0; text.size() < 150'000; ++i) {
    const std::string line = "entry " + std::to_string(i * 7919 % 1000) + " of the table;\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  // More than one piece of 1,048,576 bytes, so that the last case has to cross a piece boundary.
  const Bytes large = Random(1'600'000, 2);
  return {
      {"edits", base, Edited(base, 3)},
      {"insertions", base, Inserted(base, 4)},
      {"deletions", base, Deleted(base, 5)},
      {"moved_blocks", base, Swapped(base)},
      {"all_at_once", base, Swapped(Deleted(Inserted(Edited(base, 6), 7), 8))},
      {"text_edits", text, Inserted(Edited(text, 9), 10)},
      {"unrelated", base, Random(50'000, 11)},
      {"identical", base, base},
      {"one_byte", {7}, {8}},
      {"larger_than_a_piece", large, Inserted(Edited(large, 13), 14)},
  };
}

TEST(BspatchRealTest, AppliesWhatTheBsdiffProgramMakes) {
#ifdef _WIN32
  // Wine shows the Linux file system, but a Linux program does not run as a Windows one.
  GTEST_SKIP() << "the bsdiff program runs on Linux only";
#endif
  if (!fs::exists(kBsdiff)) GTEST_SKIP() << kBsdiff << " is missing (the bsdiff package)";
  for (const RealCase& c : RealCases()) {
    SCOPED_TRACE(c.name);
    const std::optional<Bytes> patch = Bsdiff(c.from, c.to);
    ASSERT_TRUE(patch.has_value());
    // The limit is the exact new size, which shows that it is inclusive.
    const Applied applied = ApplyAll(c.from, *patch, c.to.size());
    ASSERT_TRUE(applied.err.ok()) << applied.err.message();
    // Compared inside EXPECT_TRUE, so that a mismatch prints the two sizes and not the contents.
    EXPECT_TRUE(applied.data == c.to)
        << "made " << applied.data.size() << " bytes, wanted " << c.to.size();
    EXPECT_LE(applied.largest_piece, kPieceBytes);
    if (c.to.size() > kPieceBytes) {
      EXPECT_GE(applied.pieces, 2u);
    }
    // The declared size is the limit that matters: one byte less refuses the patch.
    if (!c.to.empty()) {
      // The test for an empty file above matters: size() - 1 would wrap there to the largest value
      // and refuse nothing.
      EXPECT_NE(ApplyAll(c.from, *patch, c.to.size() - 1).err.message().find("above the limit"),
                std::string::npos);
    }
  }
}

// ---- patches made by hand, to be broken on purpose ----

void PutInt(Bytes& to, std::int64_t value) {
  // The format stores sign and magnitude, not two's complement: the top bit is the sign and the
  // other 63 the size. Negating in unsigned arithmetic avoids signed overflow. INT64_MIN has no
  // such form, as its magnitude falls on the sign bit and would come out as a negative zero.
  std::uint64_t bits =
      value < 0 ? (std::uint64_t{0} - static_cast<std::uint64_t>(value)) | (std::uint64_t{1} << 63)
                : static_cast<std::uint64_t>(value);
  // Lowest byte first: 500 (0x1F4) becomes F4 01 and six zeros, and -1900 becomes 6C 07, five
  // zeros and 80.
  for (int i = 0; i < 8; ++i, bits >>= 8) to.push_back(static_cast<std::uint8_t>(bits));
}

Bytes Bzip2(const Bytes& data) {
  // bzip2's own bound for the worst case: 1 % plus 600 bytes.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes packed(size);
  char none = 0;  // bzip2 wants a source even for no bytes
  // `size` goes in as the room available and comes back as the length used. Level 9 gives the
  // largest blocks, and so the decompressor states that the memory tests measure.
  const int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(packed.data()), &size,
      data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
      static_cast<unsigned>(data.size()), 9, 0, 0);
  // Not an ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(rc, BZ_OK);
  // The tail must go: Build takes the block's length from this vector, and leftover zeros would
  // count as stray bytes after the stream.
  packed.resize(size);
  return packed;
}

// One step of the patch, taken in field order: `add` bytes of the diff block are summed with old
// bytes, `copy` bytes come straight from the extra block, then `seek` moves the old position. The
// seek counts from where the addition stopped: from 100, {1000, 100, 500} reads 100 to 1099 and
// ends at 1600. The fields are signed so that cases can hold negative lengths.
struct Entry {
  std::int64_t add;
  std::int64_t copy;
  std::int64_t seek;
};

// Gives 24 bytes for each entry, so byte k of field f in entry e sits at 24 * e + 8 * f + k.
Bytes ControlBytes(const std::vector<Entry>& entries) {
  Bytes raw;
  for (const Entry& e : entries) {
    PutInt(raw, e.add);
    PutInt(raw, e.copy);
    PutInt(raw, e.seek);
  }
  return raw;
}

// A patch in parts: the compressed blocks and the header's fields, each open to change.
struct Parts {
  Bytes magic{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  Bytes control;
  Bytes diff;
  Bytes extra;
  std::optional<std::int64_t> control_length;  // unset: the block's own
  std::optional<std::int64_t> diff_length;
  std::int64_t new_size = 0;

  // Writes the 32-byte header: the magic at 0, the control length at 8, the diff length at 16 and
  // the new size at 24. Unset lengths are read from the blocks at this moment, so a case that
  // shortens or extends a block still gets a matching header. The extra block has no length field;
  // it is whatever follows the other two.
  Bytes Build() const {
    Bytes patch = magic;
    PutInt(patch, control_length.value_or(static_cast<std::int64_t>(control.size())));
    PutInt(patch, diff_length.value_or(static_cast<std::int64_t>(diff.size())));
    PutInt(patch, new_size);
    for (const Bytes* block : {&control, &diff, &extra}) {
      patch.insert(patch.end(), block->begin(), block->end());
    }
    return patch;
  }
};

// `new_size` is taken as given and not summed from the entries, which lets a case declare a size
// its entries do not fit.
Parts Compose(const std::vector<Entry>& entries, const Bytes& diff, const Bytes& extra,
              std::int64_t new_size) {
  Parts parts;
  parts.control = Bzip2(ControlBytes(entries));
  parts.diff = Bzip2(diff);
  parts.extra = Bzip2(extra);
  parts.new_size = new_size;
  return parts;
}

// What the entries make from `base`, worked out plainly.
Bytes Expected(const Bytes& base, const std::vector<Entry>& entries, const Bytes& diff,
               const Bytes& extra) {
  Bytes made;
  // Nothing here is checked against the ends of the inputs, so the entries must be well made. The
  // old position may rest at the end of `base` as long as nothing is read there.
  std::int64_t old_pos = 0;
  std::size_t diff_pos = 0;
  std::size_t extra_pos = 0;
  for (const Entry& e : entries) {
    for (std::int64_t i = 0; i < e.add; ++i) {
      // The sum is made as an int and the cast keeps its low eight bits: 200 + 100 gives 44.
      made.push_back(
          static_cast<std::uint8_t>(diff[diff_pos++] + base[static_cast<std::size_t>(old_pos++)]));
    }
    for (std::int64_t i = 0; i < e.copy; ++i) made.push_back(extra[extra_pos++]);
    // The additions have already moved the position on; copied bytes do not move it.
    old_pos += e.seek;
  }
  return made;
}

// The base and the well-made patch that every hostile case below breaks in one place: both
// directions of seek, additions that wrap past 255, a first entry that only seeks.
struct Sample {
  Bytes base = Random(4096, 21);
  // The old position goes to 100, reads to 1100 and jumps to 1600, reads to 2100 and jumps back to
  // 200, then reads to 400. The additions come to 1700 bytes and the copies to 150, which are the
  // sizes of `diff` and `extra` and make up the 1850 of `new_size`. Change these together; several
  // hostile cases repeat the list with one number altered.
  std::vector<Entry> entries{{0, 0, 100}, {1000, 100, 500}, {500, 50, -1900}, {200, 0, 0}};
  Bytes diff = Random(1700, 22);
  Bytes extra = Random(150, 23);
  std::int64_t new_size = 1850;

  // Composed anew at each call, so what one case changes cannot reach the next.
  Parts parts() const { return Compose(entries, diff, extra, new_size); }
};

// Goes from the ordinary sample to the edges that are still legal, so that the strict checks are
// shown not to refuse too much.
TEST(BspatchHandTest, AppliesWellMadePatches) {
  const Sample s;
  const Bytes expected = Expected(s.base, s.entries, s.diff, s.extra);
  ASSERT_EQ(expected.size(), 1850u);
  Applied applied = ApplyAll(s.base, s.parts().Build(), 1850);
  ASSERT_TRUE(applied.err.ok()) << applied.err.message();
  EXPECT_TRUE(applied.data == expected);

  // A negative zero is zero: the first entry's seek is one (sign bit set, magnitude 0).
  Bytes control = ControlBytes({{100, 0, 0}, {100, 0, 0}});
  // Byte 23 is the top byte of the first entry's third field, where the sign bit lives. Read as
  // two's complement it would be INT64_MIN, a seek far outside the old file.
  control[23] = 0x80;
  Parts negative_zero;
  negative_zero.control = Bzip2(control);
  negative_zero.diff = Bzip2(Random(200, 24));
  negative_zero.extra = Bzip2({});
  negative_zero.new_size = 200;
  applied = ApplyAll(s.base, negative_zero.Build());
  ASSERT_TRUE(applied.err.ok()) << applied.err.message();
  EXPECT_TRUE(applied.data == Expected(s.base, {{100, 0, 0}, {100, 0, 0}}, Random(200, 24), {}));

  // Reading up to the old file's last byte and seeking to its end are inside it.
  const std::vector<Entry> to_the_end{{0, 0, 4000}, {96, 4, 0}, {0, 3, -4096}, {10, 0, 4086}};
  // The entries use 96 + 10 diff bytes and 4 + 3 extra bytes, 113 together. The old position goes
  // to 4000, reads up to 4096, stays there for the next copy, returns to 0, reads 10 bytes and
  // ends at 4096 again, equal to the size of the base.
  const Bytes diff = Random(106, 25);
  const Bytes extra = Random(7, 26);
  applied = ApplyAll(s.base, Compose(to_the_end, diff, extra, 113).Build());
  ASSERT_TRUE(applied.err.ok()) << applied.err.message();
  EXPECT_TRUE(applied.data == Expected(s.base, to_the_end, diff, extra));

  // Empty files, which the bsdiff program refuses to take: an empty new file from empty blocks,
  // and a new file from nothing but extra bytes.
  for (const Bytes& base : {s.base, Bytes{}}) {
    // A limit of 0 still admits a new size of 0, and the sink is not called with an empty piece.
    applied = ApplyAll(base, Compose({}, {}, {}, 0).Build(), 0);
    ASSERT_TRUE(applied.err.ok()) << applied.err.message();
    EXPECT_EQ(applied.pieces, 0u);
  }
  // Two copying entries draw on one extra stream, so its position has to carry over from the first
  // to the second. The old position stays at 0, which is both start and end of an empty file.
  applied = ApplyAll({}, Compose({{0, 3000, 0}, {0, 2000, 0}}, {}, Random(5000, 27), 5000).Build());
  ASSERT_TRUE(applied.err.ok()) << applied.err.message();
  EXPECT_TRUE(applied.data == Random(5000, 27));
}

// Needs a block that is not empty. The middle lies in the compressed data and not in the stream's
// opening bytes, so the damage is met while decoding or by bzip2's checksum.
Bytes FlipMiddleBit(Bytes block) {
  block[block.size() / 2] ^= 0x10;
  return block;
}

// The cases fill these fields by position, so their order matters; one that sets only the limit
// passes {} for `base_size`. `fault` is looked up as a part of the message, not compared with the
// whole.
struct Hostile {
  const char* name;
  std::function<Bytes(const Sample&)> patch;
  std::string fault;
  // Applied to the first this many bytes of the sample's base (unset: all of it).
  std::optional<std::size_t> base_size = std::nullopt;
  std::uint64_t max_new_size = kNoLimit;
};

// Two helpers build most cases: `with` changes the finished parts of the sample, and `entries`
// replaces its control list. The others need the patch's bytes or a different diff or extra block.
std::vector<Hostile> HostileCases() {
  // The change is captured by value because the returned function runs long after this helper is
  // gone.
  auto with = [](std::function<void(Parts&)> change) {
    return [change](const Sample& s) {
      Parts parts = s.parts();
      change(parts);
      return parts.Build();
    };
  };
  // The diff and extra blocks remain the sample's 1700 and 150 bytes even where the list asks for
  // more, so the check on the entry has to come before a block runs dry.
  auto entries = [](std::vector<Entry> list, std::int64_t new_size = 1850) {
    return [list, new_size](const Sample& s) {
      return Compose(list, s.diff, s.extra, new_size).Build();
    };
  };
  // Static, so that the lambdas below can use it without a capture: assigning to an optional binds
  // a reference to the value.
  static constexpr std::int64_t kMax = INT64_MAX;
  return {
      {"bad_magic", with([](Parts& p) { p.magic[7] = '1'; }), "no \"BSDIFF40\" magic"},
      {"empty_patch", [](const Sample&) { return Bytes{}; }, "shorter than its 32-byte header"},
      {"short_header",
       [](const Sample& s) {
         Bytes patch = s.parts().Build();
         patch.resize(31);
         return patch;
       },
       "shorter than its 32-byte header"},
      {"negative_control_length",
       with([](Parts& p) { p.control_length = -static_cast<std::int64_t>(p.control.size()); }),
       "negative length in the header"},
      {"negative_diff_length", with([](Parts& p) { p.diff_length = -1; }),
       "negative length in the header"},
      {"negative_new_size", with([](Parts& p) { p.new_size = -1850; }),
       "negative length in the header"},
      {"control_length_past_the_end", with([](Parts& p) {
         // One more than all the bytes after the header, so it does not fit even with nothing left
         // for the diff block.
         p.control_length =
             static_cast<std::int64_t>(p.control.size() + p.diff.size() + p.extra.size()) + 1;
       }),
       "run past the end of the patch"},
      {"diff_length_past_the_end", with([](Parts& p) {
         // The control block keeps its own length here; what follows it is one byte too short.
         p.diff_length = static_cast<std::int64_t>(p.diff.size() + p.extra.size()) + 1;
       }),
       "run past the end of the patch"},
      {"lengths_that_overflow", with([](Parts& p) {
         // Summed with the 32-byte header in 64 unsigned bits, the two would wrap round to 30 and
         // seem to fit.
         p.control_length = kMax;
         p.diff_length = kMax;
       }),
       "run past the end of the patch"},
      {"new_size_above_the_limit",
       with([](Parts&) {}),
       "new size 1850 above the limit of 1849",
       {},
       1849},
      {"negative_add", entries({{0, 0, 100}, {-1, 100, 500}}),
       "negative length in the control block"},
      {"negative_copy", entries({{0, 0, 100}, {1000, -100, 500}}),
       "negative length in the control block"},
      {"add_past_the_new_size", entries({{1851, 0, 0}}), "writes past the new size"},
      {"copy_past_the_new_size", entries({{1000, 851, 0}}), "writes past the new size"},
      {"lengths_that_overflow_the_new_size", entries({{kMax, kMax, 0}}),
       "writes past the new size"},
      {"huge_add", entries({{kMax, 0, 0}}), "writes past the new size"},
      // The sample's second entry reads old bytes 100..1100 and its third 1600..2100.
      {"read_past_the_old_file", with([](Parts&) {}), "reads past the end of the old file", 2099},
      {"empty_old_file", with([](Parts&) {}), "moves outside the old file", 0},
      {"read_from_an_empty_old_file", entries({{1, 1849, 0}}), "reads past the end of the old file",
       0},
      {"seek_before_the_start",
       entries({{0, 0, 100}, {1000, 100, 500}, {500, 50, -2101}, {200, 0, 0}}),
       "moves outside the old file"},
      {"seek_past_the_end", entries({{0, 0, 4097}, {1850, 0, 0}}), "moves outside the old file"},
      {"huge_negative_seek", entries({{0, 0, -kMax}, {1850, 0, 0}}), "moves outside the old file"},
      {"last_seek_outside",
       entries({{0, 0, 100}, {1000, 100, 500}, {500, 50, -1900}, {200, 0, 4000}}),
       "moves outside the old file"},
      {"control_block_truncated", with([](Parts& p) { p.control.resize(p.control.size() / 2); }),
       "the control block ends early"},
      {"diff_block_truncated", with([](Parts& p) { p.diff.resize(p.diff.size() - 10); }),
       "the diff block ends early"},
      {"extra_block_truncated", with([](Parts& p) { p.extra.resize(p.extra.size() - 1); }),
       "the extra block ends early"},
      {"control_block_empty", with([](Parts& p) { p.control.clear(); }),
       "the control block ends early"},
      {"too_few_entries", entries({{0, 0, 100}, {1000, 100, 500}, {500, 50, -1900}}),
       "the control block ends early"},
      {"half_an_entry", with([](Parts& p) {
         // Cuts 96 bytes to 88, which takes away the last entry's seek. Its addition would already
         // complete the new file, yet an entry has to be whole.
         Bytes raw = ControlBytes({{0, 0, 100}, {1000, 100, 500}, {500, 50, -1900}, {200, 0, 0}});
         raw.resize(raw.size() - 8);
         p.control = Bzip2(raw);
       }),
       "the control block ends early"},
      {"diff_too_short",
       [](const Sample& s) {
         // The stream itself is intact and holds 1699 bytes where the entries use 1700, unlike the
         // truncated cases above, which cut the compressed data.
         return Compose(s.entries, Bytes(s.diff.begin(), s.diff.end() - 1), s.extra, 1850).Build();
       },
       "the diff block ends early"},
      {"extra_too_short",
       [](const Sample& s) {
         return Compose(s.entries, s.diff, Bytes(s.extra.begin(), s.extra.end() - 1), 1850).Build();
       },
       "the extra block ends early"},
      {"entry_after_the_end",
       entries({{0, 0, 100}, {1000, 100, 500}, {500, 50, -1900}, {200, 0, 0}, {0, 0, 0}}),
       "the control block holds data past the end of the new file"},
      {"diff_bytes_after_the_end",
       [](const Sample& s) {
         // The entries use up 1700 bytes, so this last one is seen only if the stream is read on
         // once the new file is complete.
         Bytes diff = s.diff;
         diff.push_back(0);
         return Compose(s.entries, diff, s.extra, 1850).Build();
       },
       "the diff block holds data past the end of the new file"},
      {"extra_bytes_after_the_end",
       [](const Sample& s) {
         Bytes extra = s.extra;
         extra.push_back(0);
         return Compose(s.entries, s.diff, extra, 1850).Build();
       },
       "the extra block holds data past the end of the new file"},
      {"stray_bytes_after_control", with([](Parts& p) { p.control.push_back('x'); }),
       "stray bytes after the control block's stream"},
      {"stray_bytes_after_diff", with([](Parts& p) { p.diff.push_back('x'); }),
       "stray bytes after the diff block's stream"},
      {"second_stream_after_extra", with([](Parts& p) {
         // The bzip2 program accepts streams set end to end; a block of a patch holds exactly one.
         const Bytes more = Bzip2(Bytes{1, 2, 3});
         p.extra.insert(p.extra.end(), more.begin(), more.end());
       }),
       "stray bytes after the extra block's stream"},
      {"flipped_bit_in_control", with([](Parts& p) { p.control = FlipMiddleBit(p.control); }),
       "the control block is corrupt"},
      {"flipped_bit_in_diff", with([](Parts& p) { p.diff = FlipMiddleBit(p.diff); }),
       "the diff block is corrupt"},
      {"flipped_bit_in_extra", with([](Parts& p) { p.extra = FlipMiddleBit(p.extra); }),
       "the extra block is corrupt"},
      {"extra_not_bzip2", with([](Parts& p) { p.extra = Bytes(40, 'z'); }),
       "the extra block is corrupt"},
      {"entries_that_make_nothing",
       [](const Sample& s) {
         // One more idle entry than the new file has bytes, so the count is exceeded before the
         // entry that would write anything.
         std::vector<Entry> list(1851, Entry{0, 0, 0});
         list.push_back({1850, 0, 0});
         return Compose(list, s.diff, s.extra, 1850).Build();
       },
       "the control block makes no progress"},
  };
}

// The old file a hostile case applies to: the sample's, or its first base_size bytes.
Bytes BaseOf(const Hostile& c, const Sample& s) {
  // Tests whether the size is set, not its value, since 0 is a real case and means an empty old
  // file. A set size must not exceed the sample's 4096 bytes.
  return c.base_size
             ? Bytes(s.base.begin(), s.base.begin() + static_cast<std::ptrdiff_t>(*c.base_size))
             : s.base;
}

// Looks at the text of the error as well as its presence, because a patch refused for the wrong
// reason would hide a check that does not work.
TEST(BspatchHandTest, RefusesHostilePatches) {
  const Sample s;
  // Every case breaks a patch that applies.
  ASSERT_TRUE(ApplyAll(s.base, s.parts().Build(), 1850).err.ok());
  for (const Hostile& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const Bytes base = BaseOf(c, s);
    const Applied applied = ApplyAll(base, c.patch(s), c.max_new_size);
    ASSERT_FALSE(applied.err.ok());
    // With a start of 0, rfind can match only at the beginning, so this demands a prefix.
    EXPECT_EQ(applied.err.message().rfind("bsdiff patch: ", 0), 0u) << applied.err.message();
    EXPECT_NE(applied.err.message().find(c.fault), std::string::npos) << applied.err.message();
    // A new file that fits one piece never reaches the sink unverified.
    EXPECT_EQ(applied.pieces, 0u);
  }
}

// The new file is three full pieces and the sink refuses the first or the second, so at least one
// piece is always left over. The call count shows that nothing is handed on after the refusal, and
// the bare message that the sink's error gets no prefix.
TEST(BspatchHandTest, TheSinksErrorStopsThePatch) {
  const Bytes base = Random(3 * kPieceBytes, 31);
  const Bytes diff(3 * kPieceBytes, 1);
  const std::vector<Entry> list{{static_cast<std::int64_t>(3 * kPieceBytes), 0, 0}};
  const Bytes patch = Compose(list, diff, {}, static_cast<std::int64_t>(3 * kPieceBytes)).Build();
  for (int refuse_at : {1, 2}) {
    SCOPED_TRACE(refuse_at);
    int calls = 0;
    const Error err = Apply(base, patch, kNoLimit, [&](std::span<const std::uint8_t> piece) {
      EXPECT_EQ(piece.size(), kPieceBytes);
      return ++calls == refuse_at ? Error::NotFound("sink refused") : Error();
    });
    EXPECT_EQ(err.message(), "sink refused");
    EXPECT_TRUE(err.IsNotFound());
    EXPECT_EQ(calls, refuse_at);
  }
}

// ---- memory ----

// Working memory counted through the patcher's allocator: what is held now, at most, and blocks
// not yet given back.
struct Counter {
  std::size_t now = 0;
  std::size_t peak = 0;
  std::size_t blocks = 0;

  // Puts the block's size in front of it, because Release is told only the address. The gap is a
  // whole max_align_t so that the address handed out stays aligned for any type. The counts cover
  // the bytes asked for, without that gap, and do not change when malloc fails.
  static void* Allocate(void* opaque, std::size_t bytes) {
    auto* self = static_cast<Counter*>(opaque);
    auto* block = static_cast<std::size_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
    if (block == nullptr) return nullptr;
    *block = bytes;
    self->now += bytes;
    self->peak = std::max(self->peak, self->now);
    ++self->blocks;
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
  }
  // `p` must come from Allocate, as the size is read from just before it.
  static void Release(void* opaque, void* p) {
    auto* self = static_cast<Counter*>(opaque);
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    self->now -= *block;
    --self->blocks;
    std::free(block);
  }
  // Holds the address of this counter, which must stay in place until the patch is done.
  Memory memory() { return Memory{&Allocate, &Release, this}; }
};

// Bytes the process's heap holds now, where the allocator can tell.
std::optional<std::size_t> HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks get mappings of their own, which the first figure leaves out and the second
  // counts.
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

struct Peaks {
  std::size_t counted = 0;
  std::optional<std::size_t> heap;  // sampled at every piece, above the level before the patch
};

// A new file of `size` bytes: the whole old file with sparse changes, then an eighth of new bytes.
Peaks MeasureApply(std::size_t size) {
  // A single entry covers the file, so its lengths grow with `size` while the working memory
  // should not.
  const Bytes base = Random(size, 41);
  Bytes diff(size, 0);
  // Setting the lowest bit keeps the value from being zero, so each of these places really
  // changes.
  for (std::size_t i = 0; i < size; i += 4093) diff[i] = static_cast<std::uint8_t>(i | 1);
  const Bytes extra = Random(size / 8, 42);
  const std::vector<Entry> list{
      {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size / 8), 0}};
  const Bytes patch =
      Compose(list, diff, extra, static_cast<std::int64_t>(size + size / 8)).Build();

  Counter counter;
  Peaks peaks;
  std::size_t at = 0;
  bool same = true;
  // Taken once the inputs and the patch exist, so that they do not count as the patcher's memory.
  const std::optional<std::size_t> before = HeapInUse();
  const Error err = Apply(
      base, patch, kNoLimit,
      [&](std::span<const std::uint8_t> piece) {
        // Compared in place: the check itself holds no memory.
        for (std::size_t i = 0; i < piece.size(); ++i, ++at) {
          // `at` runs on across pieces: below `size` the byte is an old one plus its difference,
          // above it an extra one.
          const std::uint8_t want =
              at < size ? static_cast<std::uint8_t>(base[at] + diff[at]) : extra[at - size];
          same = same && piece[i] == want;
        }
        if (const std::optional<std::size_t> heap = HeapInUse(); heap && before) {
          // Stops at 0, since an unsigned difference would wrap if the heap had shrunk.
          const std::size_t above = *heap > *before ? *heap - *before : 0;
          peaks.heap = std::max(peaks.heap.value_or(0), above);
        }
        return Error();
      },
      counter.memory());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(same);
  EXPECT_EQ(at, size + size / 8);
  EXPECT_EQ(counter.blocks, 0u);
  EXPECT_EQ(counter.now, 0u);
  peaks.counted = counter.peak;
  return peaks;
}

// Even the small new file, 1 MiB and an eighth, is larger than one piece, so both runs need the
// full buffer and their counted peaks can be compared for equality.
TEST(BspatchMemoryTest, WorkingMemoryDoesNotGrowWithTheFile) {
  const Peaks small = MeasureApply(std::size_t{1} << 20);
  const Peaks large = MeasureApply(std::size_t{32} << 20);
  // Three decompressors of level-9 blocks (about 3.5 MiB each) and one piece.
  constexpr std::size_t kBound = std::size_t{13} << 20;
  // A floor as well as a ceiling: a peak near zero would mean that the decompressors take their
  // memory elsewhere.
  EXPECT_GT(small.counted, std::size_t{3} << 20);
  EXPECT_LE(small.counted, kBound);
  EXPECT_EQ(large.counted, small.counted);
  // The heap figures also catch what bypasses the counted allocator. Holding either file whole
  // would add about 32 MiB to the large run, where only 1 MiB of slack is allowed.
  if (small.heap && large.heap) {
    EXPECT_LE(*small.heap, kBound + (std::size_t{1} << 20));
    EXPECT_LE(*large.heap, *small.heap + (std::size_t{1} << 20));
  }
}

// The hostile cases fail at different stages, from the header to the ends of the blocks, so they
// leave Apply with different amounts of memory taken.
TEST(BspatchMemoryTest, EveryWayOutGivesTheMemoryBack) {
  const Sample s;
  for (const Hostile& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const Bytes base = BaseOf(c, s);
    Counter counter;
    const Error err = Apply(
        base, c.patch(s), c.max_new_size, [](std::span<const std::uint8_t>) { return Error(); },
        counter.memory());
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(counter.blocks, 0u);
  }
  // And a refusal of the memory itself is an error, not a crash.
  struct Stingy {
    // Fails from the first request on, so Release has nothing to free.
    static void* Allocate(void*, std::size_t) { return nullptr; }
    static void Release(void*, void*) {}
  };
  const Error err = Apply(
      s.base, s.parts().Build(), kNoLimit, [](std::span<const std::uint8_t>) { return Error(); },
      Memory{&Stingy::Allocate, &Stingy::Release, nullptr});
  EXPECT_NE(err.message().find("bsdiff patch: "), std::string::npos) << err.message();
}

}  // namespace
}  // namespace lxu::bspatch
