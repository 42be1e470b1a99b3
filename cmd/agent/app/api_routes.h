// The agent's local API in `agent run`: the "/agent" and "/check" routes over
// what this build has, and the start of the TLS server with its token and
// certificate.
//
//   auto router = NewAgentRouter(cfg, [] { return statsdServer; });
//   auto srv = StartAPIServer(cfg, router);   // error: the start of the agent ends
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "cmd/agent/api/router.h"
#include "cmd/agent/api/server.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::zepstatsd {
class Server;
}  // namespace kelvane::zepstatsd

namespace kelvane::agent::app {

// How long POST /agent/stop waits for the run loop to take the stop request.
inline constexpr auto kStopWait = std::chrono::seconds(10);

std::shared_ptr<api::Router> NewAgentRouter(config::Config& cfg, std::function<const zepstatsd::Server*()> statsd);

// Makes the certificate, listens on `ipc_address`:`cmd_port`, then loads or
// creates the token and writes the certificate owner-only beside it as
// "ipc_cert.pem" (for the clients), both before the first client is
// answered. `statsd` gives the running statsd server
// whose capture the gRPC capture trigger starts (none: no capture). A
// command's own server names its certificate file (`certFile`) so that the
// running agent's stays in place.
[[nodiscard]] std::expected<std::unique_ptr<api::Server>, util::Error> StartAPIServer(
    config::Config& cfg, std::shared_ptr<const api::Router> router,
    std::function<zepstatsd::Server*()> statsd = nullptr, const std::string& certFile = "");

}  // namespace kelvane::agent::app
