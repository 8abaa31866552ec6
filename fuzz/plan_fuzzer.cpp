// Decodes every input as replace.json, the stored replacement plan that a later process applies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_round_trip.h"
#include "update/common/replace_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  lxu::fuzz::DecodeAndCheck<lxu::UpdateRecord>(bytes).err.IgnoreError();
  return 0;
}
