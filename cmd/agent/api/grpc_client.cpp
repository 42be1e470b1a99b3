#include "cmd/agent/api/grpc_client.h"

#include "pkg/util/grpcmod/grpcmod.h"

// The gRPC module's unary call (grpc/client.cpp); null unless this program
// links it.
extern "C" [[gnu::weak]] std::expected<std::string, kelvane::util::Error> kelvane_grpcmod_unary_call(
    const kelvane::agent::api::UnaryCallOptions& opts);

namespace kelvane::agent::api {

std::expected<std::string, util::Error> CallUnary(const UnaryCallOptions& opts) {
  auto call = grpcmod::Entry("kelvane_grpcmod_unary_call", &kelvane_grpcmod_unary_call);
  if (!call) return std::unexpected(call.error());
  return (*call)(opts);
}

}  // namespace kelvane::agent::api
