#include <cstdlib>

#include "platform/process_env.h"

namespace lxu::platform {

void SetEnvUnlessSet(const char* name, const char* value) { ::setenv(name, value, 0); }

}  // namespace lxu::platform
