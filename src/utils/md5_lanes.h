// MD5 of many files side by side: one thread keeps up to kMd5Lanes files open and hashes a block
// of each at once in vector registers, several times the rate of one MD5 stream on a core (MD5
// itself is one long dependency chain). The digests are the ones GetFileMD5 gives.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace lxu::hash_wrapper {

inline constexpr std::size_t kMd5Lanes = 16;

// Whether hashing side by side beats one stream per file on this build's target. Measured on
// x86-64 (about 3x with SSE2, 4.5x with AVX-512); elsewhere the vector code is not known to pay.
#if defined(__x86_64__)
inline constexpr bool kMd5LanesPay = true;
#else
inline constexpr bool kMd5LanesPay = false;
#endif

struct FileToHash {
  std::size_t tag = 0;  // the caller's name for the file, handed back with its digest
  std::string path;
};

// Hashes the files that `next` hands out, until it gives nothing, on this thread, and calls `done`
// with each file's tag and MD5 text as soon as that file is finished (so not in the order given):
// the empty text when the file does not exist or cannot be read, as GetFileMD5. Up to kMd5Lanes
// files are open at a time. When `cancel` turns true the files still open are left unfinished and
// their `done` is never called.
void HashFilesMD5(const std::function<std::optional<FileToHash>()>& next,
                  const std::function<void(std::size_t tag, std::string md5)>& done,
                  const std::atomic<bool>* cancel = nullptr);

}  // namespace lxu::hash_wrapper
