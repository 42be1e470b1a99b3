/*
 * Forwards two calls, one creating the remote tagger and one subscribing to remote configuration,
 * to entry points of a separate gRPC module. Each looks its entry up by name through
 * grpcmod::Entry, passing along the weak symbol's address, and calls it only if the lookup
 * succeeded.
 */
#include "pkg/trace/agent/grpc_lazy.h"

#include <utility>

#include "pkg/util/grpcmod/grpcmod.h"

// The module's entries (pkg/tagger/remote, pkg/config/remote/grpc); null
// unless this program links them.
extern "C" [[gnu::weak]] std::shared_ptr<kelvane::tagger::Tagger> kelvane_grpcmod_remote_tagger_new(
    const kelvane::config::Config& cfg);
extern "C" [[gnu::weak]] std::expected<kelvane::config::remote::grpc::StopFunc, kelvane::util::Error>
kelvane_grpcmod_remote_config_subscribe(const kelvane::config::Config& cfg, int32_t product,
                                        kelvane::config::remote::grpc::ConfigCallback callback);

namespace kelvane::trace::agent {

// The entry itself returns a plain pointer, so an error from here means the lookup failed.
std::expected<std::shared_ptr<tagger::Tagger>, util::Error> NewRemoteTagger(const ::kelvane::config::Config& cfg) {
  auto make = grpcmod::Entry("kelvane_grpcmod_remote_tagger_new", &kelvane_grpcmod_remote_tagger_new);
  if (!make) return std::unexpected(make.error());
  return (*make)(cfg);
}

// An error can come from the lookup or from the subscription itself; the caller gets both in the
// same form.
std::expected<::kelvane::config::remote::grpc::StopFunc, util::Error> SubscribeRemoteConfig(
    const ::kelvane::config::Config& cfg, int32_t product, ::kelvane::config::remote::grpc::ConfigCallback callback) {
  auto subscribe = grpcmod::Entry("kelvane_grpcmod_remote_config_subscribe", &kelvane_grpcmod_remote_config_subscribe);
  if (!subscribe) return std::unexpected(subscribe.error());
  return (*subscribe)(cfg, product, std::move(callback));
}

}  // namespace kelvane::trace::agent
