#include "utils/bspatch.h"

#include <bzlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace lxu::bspatch {
namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kIntBytes = 8;
constexpr std::string_view kMagic = "BSDIFF40";

Error Fault(std::string_view what) { return Error(fmt::format("bsdiff patch: {}", what)); }

// The format's integers: eight bytes, least significant first, the top bit of the last the sign.
// A negative zero reads as zero.
std::int64_t ReadInt(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = kIntBytes; i-- > 0;) v = (v << 8) | p[i];
  const auto magnitude = static_cast<std::int64_t>(v & ~(std::uint64_t{1} << 63));
  return (v >> 63) != 0 ? -magnitude : magnitude;
}

void* HeapAllocate(void*, std::size_t bytes) { return std::malloc(bytes); }
void HeapRelease(void*, void* block) { std::free(block); }
constexpr Memory kHeap{&HeapAllocate, &HeapRelease, nullptr};

void* BzAllocate(void* opaque, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const auto* memory = static_cast<const Memory*>(opaque);
  return memory->allocate(memory->opaque,
                          static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
}
void BzRelease(void* opaque, void* block) {
  if (block == nullptr) return;
  const auto* memory = static_cast<const Memory*>(opaque);
  memory->release(memory->opaque, block);
}

// One of the three bzip2 blocks, decompressed on demand from its slice of the patch. The stream
// state points back at itself, so a Block never moves.
class Block {
 public:
  Block(std::string_view name, std::span<const std::uint8_t> slice, const Memory& memory)
      : name_(name), rest_(slice) {
    stream_.bzalloc = &BzAllocate;
    stream_.bzfree = &BzRelease;
    stream_.opaque = const_cast<Memory*>(&memory);
  }
  ~Block() {
    if (open_) BZ2_bzDecompressEnd(&stream_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  Error Open() {
    const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK)
      return Fault(fmt::format("cannot start the {} block (bzip2 error {})", name_, rc));
    open_ = true;
    return {};
  }

  // Exactly `size` bytes of the block into `to`.
  Error Read(std::uint8_t* to, std::size_t size) {
    while (size > 0) {
      if (ended_) return Fault(fmt::format("the {} block ends early", name_));
      std::size_t made = 0;
      if (Error err = Step(to, std::min<std::size_t>(size, UINT_MAX), made); !err.ok()) return err;
      to += made;
      size -= made;
    }
    return {};
  }

  // Once the new file is complete: the block must be at the end of its stream, and the stream at
  // the end of its slice. A well-made patch holds nothing more.
  Error ExpectEnd() {
    std::uint8_t probe = 0;
    while (!ended_) {
      std::size_t made = 0;
      if (Error err = Step(&probe, 1, made); !err.ok()) return err;
      if (made != 0) {
        return Fault(fmt::format("the {} block holds data past the end of the new file", name_));
      }
    }
    if (stream_.avail_in != 0 || !rest_.empty()) {
      return Fault(fmt::format("stray bytes after the {} block's stream", name_));
    }
    return {};
  }

 private:
  // One decompression call into `to` (at most `room` bytes, room ≤ UINT_MAX), `made` of them
  // filled. An error when the input is spent without progress or the data is corrupt.
  Error Step(std::uint8_t* to, std::size_t room, std::size_t& made) {
    if (stream_.avail_in == 0 && !rest_.empty()) {
      const std::size_t feed = std::min<std::size_t>(rest_.size(), UINT_MAX);
      // bzip2 never writes through next_in; the pointer is not const only by its age.
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(rest_.data()));
      stream_.avail_in = static_cast<unsigned>(feed);
      rest_ = rest_.subspan(feed);
    }
    const unsigned in_before = stream_.avail_in;
    stream_.next_out = reinterpret_cast<char*>(to);
    stream_.avail_out = static_cast<unsigned>(room);
    const int rc = BZ2_bzDecompress(&stream_);
    made = room - stream_.avail_out;
    if (rc == BZ_STREAM_END) {
      ended_ = true;
      return {};
    }
    if (rc != BZ_OK) {
      return Fault(fmt::format("the {} block is corrupt (bzip2 error {})", name_, rc));
    }
    if (made == 0 && stream_.avail_in == in_before) {
      if (stream_.avail_in == 0 && rest_.empty()) {
        return Fault(fmt::format("the {} block ends early", name_));
      }
      return Fault(fmt::format("the {} block is corrupt (no progress)", name_));
    }
    return {};
  }

  std::string_view name_;
  std::span<const std::uint8_t> rest_;
  bz_stream stream_{};
  bool open_ = false;
  bool ended_ = false;
};

}  // namespace

Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
            std::uint64_t max_new_size, const ByteSink& out) {
  return Apply(base, patch, max_new_size, out, kHeap);
}

Error Apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
            std::uint64_t max_new_size, const ByteSink& out, const Memory& memory) {
  if (patch.size() < kHeaderBytes) return Fault("shorter than its 32-byte header");
  if (std::memcmp(patch.data(), kMagic.data(), kMagic.size()) != 0) {
    return Fault("not a bsdiff 4 patch (no \"BSDIFF40\" magic)");
  }
  const std::int64_t control_bytes = ReadInt(patch.data() + 8);
  const std::int64_t diff_bytes = ReadInt(patch.data() + 16);
  const std::int64_t new_size_field = ReadInt(patch.data() + 24);
  if (control_bytes < 0 || diff_bytes < 0 || new_size_field < 0) {
    return Fault("negative length in the header");
  }
  const std::uint64_t body = patch.size() - kHeaderBytes;
  const auto control_length = static_cast<std::uint64_t>(control_bytes);
  const auto diff_length = static_cast<std::uint64_t>(diff_bytes);
  if (control_length > body || diff_length > body - control_length) {
    return Fault("block lengths run past the end of the patch");
  }
  const auto new_size = static_cast<std::uint64_t>(new_size_field);
  if (new_size > max_new_size) {
    return Fault(fmt::format("new size {} above the limit of {}", new_size, max_new_size));
  }

  // Both lengths are within the patch, so they fit a size_t.
  const std::span<const std::uint8_t> rest = patch.subspan(kHeaderBytes);
  Block control("control", rest.first(static_cast<std::size_t>(control_length)), memory);
  Block diff(
      "diff",
      rest.subspan(static_cast<std::size_t>(control_length), static_cast<std::size_t>(diff_length)),
      memory);
  Block extra("extra", rest.subspan(static_cast<std::size_t>(control_length + diff_length)),
              memory);
  for (Block* block : {&control, &diff, &extra}) {
    if (Error err = block->Open(); !err.ok()) return err;
  }

  const std::size_t buffer_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(new_size, kPieceBytes));
  auto release = [&memory](std::uint8_t* p) {
    if (p != nullptr) memory.release(memory.opaque, p);
  };
  std::unique_ptr<std::uint8_t, decltype(release)> buffer(nullptr, release);
  if (buffer_size > 0) {
    buffer.reset(static_cast<std::uint8_t*>(memory.allocate(memory.opaque, buffer_size)));
    if (buffer == nullptr) return Fault("out of memory for the output buffer");
  }
  std::size_t filled = 0;
  auto flush = [&]() -> Error {
    if (filled == 0) return {};
    Error err = out(std::span<const std::uint8_t>(buffer.get(), filled));
    filled = 0;
    return err;
  };
  // A full buffer goes out only when more follows, so that a new file of one piece reaches `out`
  // only after every check.
  auto flush_full = [&]() -> Error { return filled == buffer_size ? flush() : Error(); };

  const std::uint64_t old_size = base.size();
  std::uint64_t old_pos = 0;  // always within [0, old_size]
  std::uint64_t new_pos = 0;
  // Entries that add nothing to the new file: a well-made patch has fewer than one per new byte
  // (the first may only move the old position); more would be work for nothing.
  std::uint64_t idle_entries = 0;
  while (new_pos < new_size) {
    std::uint8_t entry[3 * kIntBytes];
    if (Error err = control.Read(entry, sizeof entry); !err.ok()) return err;
    const std::int64_t add = ReadInt(entry);
    const std::int64_t copy = ReadInt(entry + kIntBytes);
    const std::int64_t seek = ReadInt(entry + 2 * kIntBytes);
    if (add < 0 || copy < 0) return Fault("negative length in the control block");
    const std::uint64_t add_length = static_cast<std::uint64_t>(add);
    const std::uint64_t copy_length = static_cast<std::uint64_t>(copy);
    const std::uint64_t room = new_size - new_pos;
    if (add_length > room || copy_length > room - add_length) {
      return Fault("control entry writes past the new size");
    }
    if (add_length > old_size - old_pos) {
      return Fault("control entry reads past the end of the old file");
    }
    if (add_length == 0 && copy_length == 0 && ++idle_entries > new_size) {
      return Fault("the control block makes no progress");
    }

    // Difference bytes added to the old file's, a piece at a time.
    for (std::uint64_t left = add_length; left > 0;) {
      if (Error err = flush_full(); !err.ok()) return err;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_size - filled));
      std::uint8_t* to = buffer.get() + filled;
      if (Error err = diff.Read(to, n); !err.ok()) return err;
      const std::uint8_t* from = base.data() + old_pos;
      for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>(to[i] + from[i]);
      filled += n;
      old_pos += n;
      left -= n;
    }
    for (std::uint64_t left = copy_length; left > 0;) {
      if (Error err = flush_full(); !err.ok()) return err;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_size - filled));
      if (Error err = extra.Read(buffer.get() + filled, n); !err.ok()) return err;
      filled += n;
      left -= n;
    }
    new_pos += add_length + copy_length;

    // Negative zero was read as zero; any other magnitude fits once negated.
    if (seek < 0 ? static_cast<std::uint64_t>(-seek) > old_pos
                 : static_cast<std::uint64_t>(seek) > old_size - old_pos) {
      return Fault("control entry moves outside the old file");
    }
    old_pos = seek < 0 ? old_pos - static_cast<std::uint64_t>(-seek)
                       : old_pos + static_cast<std::uint64_t>(seek);
  }
  // The streams' ends carry their last checksums: checked before the last piece goes out.
  for (Block* block : {&control, &diff, &extra}) {
    if (Error err = block->ExpectEnd(); !err.ok()) return err;
  }
  return flush();
}

}  // namespace lxu::bspatch
