/*
 * Writes, reads and finds the fixed-size block that carries release keys inside a built program.
 * EncodeKeyStamp builds a filled block and DecodeKeyStamp takes one apart; both put the texts
 * through CheckKeys and CheckRequestKey, so what one refuses to write the other refuses to read.
 * FindKeyStamp gives the block's offset in a program file, and ProgramKeysFrom turns a decoded
 * block into the keys to use. All of them get the marker from this program's own block, directly
 * or through the functions they call.
 */
#include "update/key_stamp.h"

#include <algorithm>

#include "base/sprintf.h"

namespace lxu {

// The block itself, in the program's read-only data. It is read only through Block(), whose
// pointer the compiler cannot see through, with volatile reads: neither the bytes that
// lxu-publish changes after the build may be folded into the code, nor the block dropped as
// unread; "used" keeps it when nothing in a program calls this module.
extern const unsigned char kKeyStampBlock[kKeyStampSize];
// The text fills the 24 marker bytes and the layout version byte; the language sets the rest of
// the array to zero. The stamp flag is therefore 0 and the block decodes as not stamped.
__attribute__((used)) const unsigned char kKeyStampBlock[kKeyStampSize] =
    "@@LXU-KEY-STAMP-93b7e1@@\x01";

namespace {

// Plain char may be signed, so a length byte of 0xc8 could otherwise widen to a negative number
// instead of 200.
std::uint8_t Byte(std::string_view block, std::size_t at) {
  return static_cast<std::uint8_t>(block[at]);
}

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

Error CheckKeys(std::string_view keys) {
  Result<std::vector<ReleaseKey>> parsed = ParseReleaseKeys(keys);
  if (!parsed.ok()) return parsed.err;
  if (parsed.value.empty()) return Error("no release key");
  return {};
}

const volatile unsigned char* Block() {
  const unsigned char* block = kKeyStampBlock;
  __asm__("" : "+r"(block));
  return block;
}

}  // namespace

std::string OwnKeyStampBlock() {
  const volatile unsigned char* own = Block();
  std::string block(kKeyStampSize, '\0');
  for (std::size_t i = 0; i < kKeyStampSize; ++i) block[i] = static_cast<char>(own[i]);
  return block;
}

// Copied from the block because a second copy of this text in the program would make FindKeyStamp
// report more than one block.
std::string KeyStampMarker() {
  std::string marker(kKeyStampMarkerSize, '\0');
  const volatile unsigned char* block = Block();
  for (std::size_t i = 0; i < kKeyStampMarkerSize; ++i) marker[i] = static_cast<char>(block[i]);
  return marker;
}

Error CheckRequestKey(std::string_view key) {
  if (key.size() != kRequestKeySize)
    return Errorf("the request key must be %d characters long", kRequestKeySize);
  // The range leaves out the space (0x20) and DEL (0x7f). Bytes from 0x80 up fail as well, below
  // the range where char is signed and above it where it is not.
  for (const char c : key) {
    if (c < 0x21 || c > 0x7e) return Error("the request key must be printable ASCII characters");
  }
  return {};
}

Result<std::string> EncodeKeyStamp(const KeyStamp& stamp) {
  if (Error bad = CheckKeys(stamp.keys); !bad.ok()) return {"", Error::Wrap("release keys: ", bad)};
  if (!stamp.request_key.empty()) {
    if (Error bad = CheckRequestKey(stamp.request_key); !bad.ok()) return {"", bad};
  }
  // With an 11-character request key, 4096 - 32 - 11 = 4053 bytes of key text fit. This bound also
  // keeps the key length within the two bytes written below.
  if (kKeyStampHeaderSize + stamp.keys.size() + stamp.request_key.size() > kKeyStampSize) {
    return {"", Errorf("the release keys take %d bytes; at most %d fit", stamp.keys.size(),
                       kKeyStampSize - kKeyStampHeaderSize - stamp.request_key.size())};
  }
  std::string block(kKeyStampSize, '\0');
  const std::string marker = KeyStampMarker();
  std::copy(marker.begin(), marker.end(), block.begin());
  block[24] = static_cast<char>(kKeyStampVersion);
  // Always 1, whatever `stamp.stamped` says.
  block[25] = 1;
  // Low byte first: a length of 300 is stored as 44, then 1, and DecodeKeyStamp rebuilds it as 44
  // + 1 * 256.
  block[26] = static_cast<char>(stamp.keys.size() & 0xff);
  block[27] = static_cast<char>(stamp.keys.size() >> 8);
  block[28] = static_cast<char>(stamp.request_key.size());
  std::copy(stamp.keys.begin(), stamp.keys.end(), block.begin() + kKeyStampHeaderSize);
  std::copy(stamp.request_key.begin(), stamp.request_key.end(),
            block.begin() + static_cast<std::ptrdiff_t>(kKeyStampHeaderSize + stamp.keys.size()));
  return {std::move(block), {}};
}

Result<KeyStamp> DecodeKeyStamp(std::string_view block) {
  if (block.size() != kKeyStampSize)
    return {{}, Errorf("key block: %d bytes, not %d", block.size(), kKeyStampSize)};
  if (block.substr(0, kKeyStampMarkerSize) != KeyStampMarker())
    return {{}, Error("key block: no marker")};
  if (Byte(block, 24) != kKeyStampVersion)
    return {{},
            Errorf("key block: layout version %d is not %d", Byte(block, 24), kKeyStampVersion)};
  const std::uint8_t flag = Byte(block, 25);
  const std::size_t keys_size = Byte(block, 26) | static_cast<std::size_t>(Byte(block, 27)) << 8;
  const std::size_t request_size = Byte(block, 28);
  if (!AllZero(block.substr(29, kKeyStampHeaderSize - 29)))
    return {{}, Error("key block: reserved bytes are not zero")};
  if (flag > 1) return {{}, Errorf("key block: stamp flag %d is neither 0 nor 1", flag)};
  // The lengths at 26 to 28 must be zero here too. A block that was filled but lost its flag is
  // thus an error and does not pass for an unstamped one.
  if (flag == 0) {
    if (!AllZero(block.substr(26))) return {{}, Error("key block: not stamped, yet not empty")};
    return {KeyStamp{}, {}};
  }
  if (keys_size == 0) return {{}, Error("key block: stamped without release keys")};
  if (request_size != 0 && request_size != kRequestKeySize)
    return {{}, Errorf("key block: request key length %d", request_size)};
  const std::size_t end = kKeyStampHeaderSize + keys_size + request_size;
  // Must come before the next line, where substr throws if `end` lies past the block.
  if (end > kKeyStampSize) return {{}, Error("key block: lengths exceed the block")};
  if (!AllZero(block.substr(end))) return {{}, Error("key block: bytes after the keys")};
  KeyStamp stamp{
      .stamped = true,
      .keys = std::string(block.substr(kKeyStampHeaderSize, keys_size)),
      .request_key = std::string(block.substr(kKeyStampHeaderSize + keys_size, request_size))};
  if (Error bad = CheckKeys(stamp.keys); !bad.ok())
    return {{}, Error::Wrap("key block: release keys: ", bad)};
  if (!stamp.request_key.empty()) {
    if (Error bad = CheckRequestKey(stamp.request_key); !bad.ok())
      return {{}, Error::Wrap("key block: ", bad)};
  }
  return {std::move(stamp), {}};
}

Result<std::size_t> FindKeyStamp(std::string_view file) {
  const std::string marker = KeyStampMarker();
  const std::size_t first = file.find(marker);
  if (first == std::string_view::npos || file.size() - first < kKeyStampSize)
    return {0, Error("no key block (not a program that takes stamped keys)")};
  // The search goes on one byte after the first match, so a marker inside the first block's own
  // texts counts as a second one.
  if (file.find(marker, first + 1) != std::string_view::npos)
    return {0, Error("more than one key block")};
  return {first, {}};
}

Result<ProgramKeys> ProgramKeysFrom(std::string_view block, const std::vector<ReleaseKey>& built_in,
                                    std::string_view built_in_request_key) {
  Result<KeyStamp> stamp = DecodeKeyStamp(block);
  if (!stamp.ok()) return {{}, stamp.err};
  ProgramKeys keys;
  keys.request_key = std::string(built_in_request_key);
  if (!stamp.value.stamped) {
    keys.release_keys = built_in;
    return {std::move(keys), {}};
  }
  keys.stamped = true;
  // The value is taken without a check because DecodeKeyStamp has already parsed this same text
  // and refused an empty list.
  keys.release_keys = ParseReleaseKeys(stamp.value.keys).value;
  if (!stamp.value.request_key.empty()) keys.request_key = stamp.value.request_key;
  return {std::move(keys), {}};
}

}  // namespace lxu
