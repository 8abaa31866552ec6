#include <cstring>

#include "platform/arguments.h"

namespace lxu::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void HideArguments(int argc, char** argv, const std::vector<ArgumentSpan>& spans) {
  for (const ArgumentSpan& span : spans) {
    if (span.index >= static_cast<std::size_t>(argc) || argv[span.index] == nullptr) continue;
    char* text = argv[span.index];
    const std::size_t length = std::strlen(text);
    // The kernel shows the argument area itself, so the bytes are changed where they lie.
    if (span.offset < length) std::memset(text + span.offset, '*', length - span.offset);
  }
}

}  // namespace lxu::platform
