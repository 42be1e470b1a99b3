// spanhub's calls into its gRPC module (cmd/spanhub/grpcmod), which loads
// at the first of them: the remote tagger and the remote-configuration
// subscription over the agent's local API.
//
//   auto t = NewRemoteTagger(cfg);                        // error: the module did not load
//   auto stop = SubscribeRemoteConfig(cfg, product, cb);  // as config::remote::grpc::NewGRPCSubscriber
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "pkg/config/remote/grpc/subscriber.h"
#include "pkg/tagger/tagger_iface.h"
#include "pkg/util/error.h"

namespace kelvane::trace::agent {

// tagger::remote::NewTagger(tagger::remote::OptionsFromConfig(cfg)).
std::expected<std::shared_ptr<tagger::Tagger>, util::Error> NewRemoteTagger(const ::kelvane::config::Config& cfg);

std::expected<::kelvane::config::remote::grpc::StopFunc, util::Error> SubscribeRemoteConfig(
    const ::kelvane::config::Config& cfg, int32_t product, ::kelvane::config::remote::grpc::ConfigCallback callback);

}  // namespace kelvane::trace::agent
