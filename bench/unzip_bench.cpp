// Unpacking a 256 MiB package (one deflate entry of partly compressible content) with Unzip, into
// a file in the page cache, against the unzip command streaming the same entry to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "bench_fixtures.h"
#include "utils/zip.h"

extern char** environ;

namespace lxu::bench {
namespace {

constexpr std::size_t kSize = 256 * kMiB;

struct Package {
  std::string path;
  std::string target;
  std::int64_t packed = 0;
  std::string error;
};

const Package& Input() {
  static const Package package = [] {
    Package made;
    made.path = ScratchFolder() + "/package_256m.zip";
    made.target = ScratchFolder() + "/unzip_out";
    // Made once per scratch folder: deflating 256 MiB takes longer than the measurement.
    if (FileSize(made.path) <= 0) {
      made.error = WritePackage(made.path, "payload.bin", PartlyCompressible(kSize, 2));
    }
    if (made.error.empty() && !WarmPageCache(made.path)) made.error = "cannot read " + made.path;
    if (made.error.empty() && !WriteWholeFile(made.target + "/.keep", ""))
      made.error = "cannot make " + made.target;
    made.packed = FileSize(made.path);
    return made;
  }();
  return package;
}

// Drops Unzip's log records: none is expected, and the measurement should not include them.
class QuietLog final : public logger {
 public:
  void Write(Level, std::string_view) override {}
};

void BM_Unzip(benchmark::State& state) {
  const Package& package = Input();
  if (!package.error.empty()) return state.SkipWithError(package.error.c_str());
  QuietLog quiet;
  ScopedLog scoped(quiet);
  for (auto _ : state) {
    if (Error err = zip_wrapper::Unzip(package.path, package.target, ".temp"); !err.ok()) {
      return state.SkipWithError(err.message().c_str());
    }
  }
  if (FileSize(package.target + "/payload.bin.temp") != static_cast<std::int64_t>(kSize)) {
    return state.SkipWithError("the unpacked file has the wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["package_bytes"] = static_cast<double>(package.packed);
}
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Where Unzip's time goes, in two parts: the archive's entry read and inflated through libzip
// (CRC-32 checked) into a buffer of the same 64 KiB and dropped, and 256 MiB written from memory
// into an output file that is truncated first, as Unzip's is.
void BM_UnzipPartInflateOnly(benchmark::State& state) {
  const Package& package = Input();
  if (!package.error.empty()) return state.SkipWithError(package.error.c_str());
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    int code = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
        zip_open(package.path.c_str(), ZIP_RDONLY, &code), &zip_discard);
    if (!archive) return state.SkipWithError("cannot open the package");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive.get(), 0, 0),
                                                             &zip_fclose);
    if (!entry) return state.SkipWithError("cannot open the entry");
    std::size_t total = 0;
    for (zip_int64_t n; (n = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    if (total != kSize) return state.SkipWithError("the entry read short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_UnzipPartInflateOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_UnzipPartWriteOnly(benchmark::State& state) {
  const Package& package = Input();
  if (!package.error.empty()) return state.SkipWithError(package.error.c_str());
  const std::string content = PartlyCompressible(256 * 1024, 3);
  const std::string output = package.target + "/write_only.bin";
  for (auto _ : state) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("cannot open the output");
    bool ok = true;
    for (std::size_t written = 0; ok && written < kSize; written += content.size()) {
      ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    }
    ::close(fd);
    if (!ok) return state.SkipWithError("cannot write the output");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_UnzipPartWriteOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// `unzip -p` runs in a child process: the wall time is set by hand, and the child's CPU time
// (user and system, from wait4) is reported as the counter child_cpu_s.
void BM_UnzipCommand(benchmark::State& state) {
  const Package& package = Input();
  if (!package.error.empty()) return state.SkipWithError(package.error.c_str());
  double child_cpu = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"unzip", "-p", package.path};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "unzip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return state.SkipWithError("cannot start unzip");
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("unzip -p failed");
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    child_cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["child_cpu_s"] = benchmark::Counter(child_cpu, benchmark::Counter::kAvgIterations);
  state.counters["package_bytes"] = static_cast<double>(package.packed);
}
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5.0);

}  // namespace
}  // namespace lxu::bench
