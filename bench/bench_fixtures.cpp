/*
 * Content is generated in memory from a seed, then written as it is or packed through libzip,
 * below a folder that a function-local static makes on first use. The filesystem calls take an
 * error code instead of throwing, so callers learn of a failed write, size query or package from
 * false, -1 or a non-empty string.
 */
#include "bench_fixtures.h"

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

namespace lxu::bench {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    if (const char* dir = std::getenv("LXU_BENCH_DIR"); dir != nullptr && *dir != '\0') {
      path_ = dir;
      std::error_code ec;
      fs::create_directories(path_, ec);
      return;
    }
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "lxu-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside pattern itself, so the string holds the real name only after
    // the call. Only this branch sets owned_, which lets the destructor delete the folder.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      owned_ = true;
    }
  }
  ~Scratch() {
    if (!owned_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

}  // namespace

const std::string& ScratchFolder() {
  static Scratch scratch;
  return scratch.path();
}

std::string PartlyCompressible(std::size_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(size);
  std::mt19937_64 random(seed);
  constexpr std::size_t kBlock = 64 * 1024;
  std::size_t line = 0;
  while (out.size() < size) {
    const std::size_t block_end = std::min(size, out.size() + kBlock);
    // For size 100,000 the second block starts at 65,536: random bytes run to 98,304 and text
    // fills the last 1,696.
    const std::size_t random_end = std::min(block_end, out.size() + kBlock / 2);
    while (out.size() < random_end) {
      const std::uint64_t word = random();
      for (int i = 0; i < 8 && out.size() < random_end; ++i)
        out.push_back(static_cast<char>(word >> (8 * i)));
    }
    while (out.size() < block_end) {
      const std::string text = "resource " + std::to_string(line++) +
                               " = { offset: " + std::to_string(out.size()) + ", flags: 0x" +
                               std::to_string(random() % 16) + " };\n";
      // The last line is cut at block_end, so no text spills into the next block's random half.
      out.append(text, 0, std::min(text.size(), block_end - out.size()));
    }
  }
  return out;
}

bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return out.good();
}

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

bool WarmPageCache(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // A short last read sets the fail bit yet delivers bytes, so gcount keeps the loop going: 2.5
  // MiB takes two full reads, one half read and an empty one. A file that cannot be opened never
  // reaches eof and gives false.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
  return in.eof();
}

std::string WritePackage(const std::string& path, const std::string& name,
                         const std::string& content) {
  std::error_code ec;
  fs::remove(path, ec);
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (raw == nullptr) return "cannot create " + path;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, &zip_discard);
  // The final 0 leaves the buffer with the caller: libzip reads content only in zip_close, so it
  // must live until then.
  zip_source_t* source = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
  if (source == nullptr) return zip_strerror(archive.get());
  const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    // The archive takes over the source only when the add succeeds.
    zip_source_free(source);
    return zip_strerror(archive.get());
  }
  if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               6) != 0) {
    return zip_strerror(archive.get());
  }
  // zip_close writes and frees the archive; on failure it stays open and is discarded.
  if (zip_close(archive.get()) != 0) return zip_strerror(archive.get());
  // The archive is already freed here; without the release the guard would discard it again.
  archive.release();
  return "";
}

}  // namespace lxu::bench
