// Where a decoder puts what it makes, piece by piece and in order. An error from the sink stops
// the decoder, which returns it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace lxu {

using ByteSink = std::function<Error(std::span<const std::uint8_t>)>;

}  // namespace lxu
