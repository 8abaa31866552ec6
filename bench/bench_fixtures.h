// Inputs the benchmarks share: a scratch folder removed at exit, deterministic content that
// compresses about as well as a mix of program code and resources, and packages made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lxu::bench {

constexpr std::size_t kMiB = 1024 * 1024;

// The folder every benchmark writes below: $LXU_BENCH_DIR when set (kept, so the large inputs
// are made once), else a fresh folder in the system temporary folder that is removed at exit.
const std::string& ScratchFolder();

// `size` bytes from `seed`: in every 64 KiB block, half is random and half repeats a short text
// with numbers that change, so deflate shrinks it to roughly 60 %.
std::string PartlyCompressible(std::size_t size, std::uint32_t seed);

// Writes `content` to `path` (parents created). False on failure.
bool WriteWholeFile(const std::string& path, std::string_view content);

// Size of the file, or -1.
std::int64_t FileSize(const std::string& path);

// Reads the whole file once and drops the bytes, so that it is in the page cache.
bool WarmPageCache(const std::string& path);

// A deflate package at `path` with the single entry `name` holding `content`; "" or libzip's error.
std::string WritePackage(const std::string& path, const std::string& name,
                         const std::string& content);

}  // namespace lxu::bench
