// Both ends of the gRPC host channel name "localhost". gRPC's default resolver (c-ares) keeps a
// few bytes of every such lookup in the distribution's library, which a supervisor that lives as
// long as its host would pile up; the system's own lookup reaches the same loopback addresses.
#pragma once

namespace lxu {

// Makes gRPC resolve names with the system's resolver in this process, unless GRPC_DNS_RESOLVER is
// already set. gRPC reads the choice once, when it first starts in the process: call this before
// any gRPC object is made.
void UseSystemResolverForGrpc();

}  // namespace lxu
