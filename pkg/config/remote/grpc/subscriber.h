// spanhub's subscription to one remote-configuration product through the
// agent's local API (`AgentSecure.GetConfigUpdates` on ipc_address:cmd_port,
// TLS trusting the agent's ipc_cert.pem, the auth token re-read for every
// stream). Each configuration is verified against the director root
// (`remote_configuration.director_root`) before the callback sees it; a
// failure drops it ("Partial verify failed: %s").
//
//   auto stop = NewGRPCSubscriber(cfg, pbgo::APM_SAMPLING, [](const pbgo::ConfigResponse& c) { ...; return util::Error(); });
//   if (!stop) ...;    // no director root, or no token
//   (*stop)();         // ends the stream and joins the task
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "pkg/config/remote/messages.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::config::remote::grpc {

using StopFunc = std::function<void()>;
using ConfigCallback = std::function<util::Error(const pbgo::ConfigResponse&)>;

[[nodiscard]] std::expected<StopFunc, util::Error> NewGRPCSubscriber(const config::Config& cfg, int32_t product,
                                                                     ConfigCallback callback);

}  // namespace kelvane::config::remote::grpc
