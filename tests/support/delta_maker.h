// For tests: deltas between two contents in both formats, and the manifest member naming one.
// The "bsdiff" maker writes a plain but valid patch (byte differences over the common length, the
// rest as extra data), so that tests need neither the bsdiff program nor a search.
// Header-only; tests that include it link the update model, lxu_utils and libbz2.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/update_info.h"
#include "utils/hash_wrapper.h"
#include "utils/zstd_delta.h"

namespace lxu::testing {

inline std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string ZstdDelta(std::string_view from, std::string_view to, int level = 3) {
  std::string out;
  const Error err = zstd_delta::Encode(Bytes(from), Bytes(to), level,
                                       [&out](std::span<const std::uint8_t> piece) {
                                         out.append(reinterpret_cast<const char*>(piece.data()),
                                                    piece.size());
                                         return Error();
                                       });
  if (!err.ok()) throw std::runtime_error(err.ToString());
  return out;
}

inline std::string BsdiffInteger(std::int64_t value) {
  std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((magnitude >> (8 * i)) & 0xff);
  if (value < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

inline std::string Bzip2(std::string_view data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 failed");
  out.resize(size);
  return out;
}

inline std::string BsdiffDelta(std::string_view from, std::string_view to) {
  const size_t common = from.size() < to.size() ? from.size() : to.size();
  std::string diff(common, '\0');
  for (size_t i = 0; i < common; ++i) diff[i] = static_cast<char>(to[i] - from[i]);
  // An empty new file needs no control entry at all.
  const std::string control =
      to.empty() ? Bzip2("")
                 : Bzip2(BsdiffInteger(static_cast<std::int64_t>(common)) +
                         BsdiffInteger(static_cast<std::int64_t>(to.size() - common)) +
                         BsdiffInteger(0));
  const std::string diffBlock = Bzip2(diff);
  const std::string extra = Bzip2(to.substr(common));
  return "BSDIFF40" + BsdiffInteger(static_cast<std::int64_t>(control.size())) +
         BsdiffInteger(static_cast<std::int64_t>(diffBlock.size())) +
         BsdiffInteger(static_cast<std::int64_t>(to.size())) + control + diffBlock + extra;
}

// The manifest member for `body`, a delta from `from`, served at `url`.
inline UpdateDelta DeltaMember(const std::string& format, std::string_view from,
                               const std::string& body, const std::string& url) {
  UpdateDelta delta;
  delta.Format = format;
  delta.FromMd5 = hash_wrapper::GetStringMd5(from);
  delta.FromSha256 = hash_wrapper::GetStringSha256(from);
  delta.FromSize = static_cast<std::int64_t>(from.size());
  delta.Url = url;
  delta.Size = static_cast<std::int64_t>(body.size());
  delta.Md5 = hash_wrapper::GetStringMd5(body);
  delta.Sha256 = hash_wrapper::GetStringSha256(body);
  return delta;
}

}  // namespace lxu::testing
