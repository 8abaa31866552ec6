// Release keys stamped into a prebuilt program: every program that links this module carries one
// fixed-size block in its read-only data, found in the file by its marker text, that lxu-publish
// can fill after the build. A filled block replaces the release keys (and, when it names one, the
// query signing key) the build was made with; an empty block leaves the build's own.
//
// Block layout (kKeyStampSize bytes, integers little-endian):
//   [0, 24)   marker text, unique in the program
//   [24]      layout version, kKeyStampVersion
//   [25]      0 not stamped, 1 stamped
//   [26, 28)  length of the release key text
//   [28]      length of the query signing key: 0 (the build's) or kRequestKeySize
//   [29, 32)  zero
//   [32, ...) the release key text, then the query signing key; every byte after them is zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/signed_release.h"

namespace lxu {

inline constexpr std::size_t kKeyStampSize = 4096;
inline constexpr std::size_t kKeyStampMarkerSize = 24;
inline constexpr std::size_t kKeyStampHeaderSize = 32;
inline constexpr std::uint8_t kKeyStampVersion = 1;
inline constexpr std::size_t kRequestKeySize = 11;

// What a block says. Not stamped: both texts empty.
struct KeyStamp {
  bool stamped = false;
  // Release key text as ParseReleaseKeys reads it.
  std::string keys;
  // The query signing key; empty keeps the build's.
  std::string request_key;
};

// The marker the block starts with, read from this program's own block (so that the program holds
// the text only once).
std::string KeyStampMarker();

// This program's own block, as its bytes.
std::string OwnKeyStampBlock();

// The query signing key must be kRequestKeySize printable ASCII characters, like the build
// setting.
Error CheckRequestKey(std::string_view key);

// A stamped block holding `stamp`'s texts. Fails when the keys do not parse (or are none), the
// request key is not empty and fails CheckRequestKey, or the texts do not fit.
Result<std::string> EncodeKeyStamp(const KeyStamp& stamp);

// Reads a block (kKeyStampSize bytes from its marker). Fails on a wrong marker or version, a flag
// other than 0 or 1, lengths that do not fit or disagree with the flag, nonzero bytes where zero
// belongs, keys that do not parse, or a request key that fails CheckRequestKey.
Result<KeyStamp> DecodeKeyStamp(std::string_view block);

// The offset of the only block in a program file's bytes. Fails when there is none or more than
// one.
Result<std::size_t> FindKeyStamp(std::string_view file);

// The keys a program works with.
struct ProgramKeys {
  bool stamped = false;
  std::vector<ReleaseKey> release_keys;
  std::string request_key;
};

// From a program's block: stamped, its keys and its request key (or `built_in_request_key`);
// not stamped, `built_in` and `built_in_request_key`. A block that does not decode is an error,
// never the built-in keys.
Result<ProgramKeys> ProgramKeysFrom(std::string_view block, const std::vector<ReleaseKey>& built_in,
                                    std::string_view built_in_request_key);

}  // namespace lxu
