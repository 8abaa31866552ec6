/*
 * Selects gRPC's resolver through an environment variable, keeping a present value.
 */
#include "infrastructure/ipc/grpc/grpc_resolver.h"

#include "platform/process_env.h"

namespace lxu {

void UseSystemResolverForGrpc() { platform::SetEnvUnlessSet("GRPC_DNS_RESOLVER", "native"); }

}  // namespace lxu
