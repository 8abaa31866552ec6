// MD5 of an installed file (GetFileMD5, read from the page cache) against OpenSSL's MD5 over the
// same bytes already in memory: the gap is what reading the file costs. And the same bytes as
// kMd5Lanes files hashed side by side on one thread (HashFilesMD5), as planning hashes them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "utils/hash_wrapper.h"
#include "utils/md5_lanes.h"

namespace lxu::bench {
namespace {

constexpr std::size_t kSize = 256 * kMiB;

struct Md5Input {
  std::string path;
  std::string content;
  std::string error;
};

// Built once, by whichever benchmark asks first, and shared by the rest of the process. A failure
// is kept in error rather than thrown, so each benchmark that uses the input can skip itself with
// the reason.
const Md5Input& Input() {
  static const Md5Input input = [] {
    Md5Input made;
    made.path = ScratchFolder() + "/md5_input.bin";
    made.content = PartlyCompressible(kSize, 1);
    // A file left by an earlier run is reused when its size matches; its bytes are not compared
    // here. The content is generated either way, because the in-memory run and the expected
    // digests need it.
    if (FileSize(made.path) != static_cast<std::int64_t>(kSize) &&
        !WriteWholeFile(made.path, made.content)) {
      made.error = "cannot write " + made.path;
    } else if (!WarmPageCache(made.path)) {
      made.error = "cannot read " + made.path;
    }
    return made;
  }();
  return input;
}

std::string OpenSslMd5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, in lowercase: byte 0x3f becomes "3f". The benchmarks compare these strings
    // directly with the hash wrapper's results.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

void BM_GetFileMD5(benchmark::State& state) {
  const Md5Input& input = Input();
  if (!input.error.empty()) return state.SkipWithError(input.error.c_str());
  // The same content as the in-memory run, or the comparison means nothing.
  if (hash_wrapper::GetFileMD5(input.path) != OpenSslMd5(input.content)) {
    return state.SkipWithError("GetFileMD5 disagrees with OpenSSL over the same bytes");
  }
  for (auto _ : state) {
    // The file is opened and read anew in each iteration, so the time covers reading as well as
    // hashing.
    std::string md5 = hash_wrapper::GetFileMD5(input.path);
    benchmark::DoNotOptimize(md5);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_GetFileMD5)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_OpenSslMd5InMemory(benchmark::State& state) {
  const Md5Input& input = Input();
  if (!input.error.empty()) return state.SkipWithError(input.error.c_str());
  for (auto _ : state) {
    std::string md5 = OpenSslMd5(input.content);
    benchmark::DoNotOptimize(md5);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OpenSslMd5InMemory)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// paths[i] and md5[i] describe the same file, and that index later serves as its tag.
struct LaneInputs {
  std::vector<std::string> paths;
  std::vector<std::string> md5;
  std::string error;
};

// The input's bytes cut into one file per lane.
const LaneInputs& LaneFiles() {
  static const LaneInputs inputs = [] {
    LaneInputs made;
    const Md5Input& input = Input();
    if (!input.error.empty()) {
      made.error = input.error;
      return made;
    }
    // With 8 lanes, for instance, each piece would be 32 MiB, and file i would start at byte i *
    // 32 MiB of the input.
    const std::size_t piece = kSize / hash_wrapper::kMd5Lanes;
    // The loop ends at the first error, so the vectors may then be shorter than the lane count;
    // callers must look at error first.
    for (std::size_t i = 0; i < hash_wrapper::kMd5Lanes && made.error.empty(); ++i) {
      const std::string bytes = input.content.substr(i * piece, piece);
      made.paths.push_back(ScratchFolder() + "/md5_lane_" + std::to_string(i) + ".bin");
      made.md5.push_back(OpenSslMd5(bytes));
      if (FileSize(made.paths.back()) != static_cast<std::int64_t>(piece) &&
          !WriteWholeFile(made.paths.back(), bytes)) {
        made.error = "cannot write " + made.paths.back();
      } else if (!WarmPageCache(made.paths.back())) {
        made.error = "cannot read " + made.paths.back();
      }
    }
    return made;
  }();
  return inputs;
}

void BM_HashFilesMD5(benchmark::State& state) {
  const LaneInputs& inputs = LaneFiles();
  if (!inputs.error.empty()) return state.SkipWithError(inputs.error.c_str());
  std::vector<std::string> got(inputs.paths.size());
  for (auto _ : state) {
    // Starts again at zero in each iteration; otherwise the second one would find no files left to
    // hash.
    std::size_t next = 0;
    // The first callback hands out the next file until nullopt says there are no more. The second
    // stores each digest under its file's tag, so the order in which the files finish does not
    // matter.
    hash_wrapper::HashFilesMD5(
        [&]() -> std::optional<hash_wrapper::FileToHash> {
          if (next == inputs.paths.size()) return std::nullopt;
          const std::size_t tag = next++;
          return hash_wrapper::FileToHash{tag, inputs.paths[tag]};
        },
        [&](std::size_t tag, std::string md5) { got[tag] = std::move(md5); });
    benchmark::DoNotOptimize(got);
  }
  // Checked after the loop to keep the comparison out of the timing. got is overwritten by each
  // iteration, so this looks at the digests of the last one.
  if (got != inputs.md5) {
    state.SkipWithError("HashFilesMD5 disagrees with OpenSSL over the same bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_HashFilesMD5)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace lxu::bench
