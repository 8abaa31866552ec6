#include "platform/arguments.h"

namespace lxu::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace lxu::platform
