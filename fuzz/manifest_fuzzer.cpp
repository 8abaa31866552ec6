// Decodes every input as the update server's manifest, the body of the update query's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_round_trip.h"
#include "model/update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  lxu::Result<lxu::UpdateInfo> info = lxu::fuzz::DecodeAndCheck<lxu::UpdateInfo>(bytes);
  if (info.ok()) {
    // The cycle logs this line for every manifest it reads.
    const std::string line = info.value.String();
    lxu::fuzz::Check(line.starts_with("update info, product:"), "unexpected manifest line:", line);
  }
  return 0;
}
