/*
 * Reads and sets environment variables through the C library.
 */
#include <cstdlib>

#include "platform/process_env.h"

namespace lxu::platform {

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The final 0 tells setenv not to overwrite.
void SetEnvUnlessSet(const char* name, const char* value) { ::setenv(name, value, 0); }

}  // namespace lxu::platform
