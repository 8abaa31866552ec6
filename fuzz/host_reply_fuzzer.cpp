// Decodes every input as the host's reply on the socket channel, the way the transport does: one
// read of at most 1024 bytes into a zero-filled buffer, decoded as VersionReply and as UpdateReply.
// The bytes past the count received are poisoned, so a decoder that looks beyond it is a finding.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json_round_trip.h"
#include "model/host_messages.h"

namespace {

constexpr std::size_t kReplyBuffer = 1024;

template <class T>
void DecodeReply(const std::vector<char>& buffer, std::size_t n) {
  lxu::Result<T> reply = lxu::ResponseDeserialize<T>(buffer.data(), n);
  const std::string_view bytes(buffer.data(), n);
  lxu::Result<T> direct = lxu::fuzz::DecodeAndCheck<T>(bytes);
  lxu::fuzz::Check(reply.ok() == direct.ok(), "reply and direct decoding disagree");
  // A NUL byte is never part of a JSON text, so a reply that carries one cannot decode.
  lxu::fuzz::Check(!reply.ok() || bytes.find('\0') == std::string_view::npos,
                   "a reply with a NUL byte decoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::min(size, kReplyBuffer);
  std::vector<char> buffer(kReplyBuffer, '\0');
  std::memcpy(buffer.data(), data, n);
  ASAN_POISON_MEMORY_REGION(buffer.data() + n, kReplyBuffer - n);
  DecodeReply<lxu::VersionReply>(buffer, n);
  DecodeReply<lxu::UpdateReply>(buffer, n);
  ASAN_UNPOISON_MEMORY_REGION(buffer.data() + n, kReplyBuffer - n);
  return 0;
}
