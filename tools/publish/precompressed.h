// The compressed copies of a manifest that a static host (nginx's gzip_static) or lxu-server sends
// to a client that accepts them: the same bytes whenever the same manifest is published again, so
// their validators only change when the manifest does. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lxu::publish {

// Suffixes of the copies beside the file they compress.
inline constexpr std::string_view kGzipSuffix = ".gz";
inline constexpr std::string_view kZstdSuffix = ".zst";

// gzip (RFC 1952) of `bytes` at the highest level, its header without a name and with time 0.
Result<std::string> GzipOf(std::string_view bytes);
// A zstd frame of `bytes` at a fixed level, with its content size and checksum.
Result<std::string> ZstdOf(std::string_view bytes);

}  // namespace lxu::publish
