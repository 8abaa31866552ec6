// A loopback TCP port that nothing listens on at the moment of asking, for tests that need one.
#pragma once

#include <string>

namespace lxu::testing {

std::string FreePort();

}  // namespace lxu::testing
