// The agent's local API in `agent run`: the "/agent" and "/check" routes over
// what this build has, and the start of the TLS server with its token and
// certificate.
//
//   auto router = NewAgentRouter(cfg, [] { return statsdServer; });
//   auto srv = StartAPIServer(cfg, router);   // error: the start of the agent ends
//
//   PendingCertificate cert(cfg);              // the key is made meanwhile
//   ...                                        // start the intake listeners
//   auto srv = StartAPIServer(cfg, router, statsd, "", &cert);
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <thread>

#include "cmd/agent/api/router.h"
#include "cmd/agent/api/server.h"
#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::zepstatsd {
class Server;
}  // namespace kelvane::zepstatsd

namespace kelvane::agent::app {

// How long POST /agent/stop waits for the run loop to take the stop request.
inline constexpr auto kStopWait = std::chrono::seconds(10);

std::shared_ptr<api::Router> NewAgentRouter(config::Config& cfg, std::function<const zepstatsd::Server*()> statsd);

// The API server's certificate and its key; `keyIsNew` when the key was
// made for it (none was kept, or the kept one was unusable).
struct ServerCertificate {
  ::kelvane::api::security::RootCert pair;
  bool keyIsNew = false;
};

// The API server's certificate, made on a thread of its own ("ipc-cert")
// from construction over the key kept from the last start (a signature,
// milliseconds), or over a new key when none is kept: its RSA key's prime
// search takes from a tenth of a second to most of a second, which the
// start spends on other work. Take waits for it; the destructor joins the
// thread.
class PendingCertificate {
 public:
  explicit PendingCertificate(config::Config& cfg);
  ~PendingCertificate();
  PendingCertificate(const PendingCertificate&) = delete;
  PendingCertificate& operator=(const PendingCertificate&) = delete;

  // The certificate, or why it could not be made (once: a second call
  // returns an error).
  [[nodiscard]] std::expected<ServerCertificate, util::Error> Take();

 private:
  std::expected<ServerCertificate, util::Error> result_;
  std::thread thread_;
  bool taken_ = false;
};

// Makes the certificate (or takes `pending`'s), listens on `ipc_address`:`cmd_port`, then loads or
// creates the token, keeps a new key owner-only beside it as
// "ipc_key.pem" (for the next start) and writes the certificate
// owner-only as "ipc_cert.pem" (for the clients), all before the first
// client is answered. `statsd` gives the running statsd server
// whose capture the gRPC capture trigger starts (none: no capture). A
// command's own server names its certificate file (`certFile`) so that the
// running agent's stays in place.
[[nodiscard]] std::expected<std::unique_ptr<api::Server>, util::Error> StartAPIServer(
    config::Config& cfg, std::shared_ptr<const api::Router> router,
    std::function<zepstatsd::Server*()> statsd = nullptr, const std::string& certFile = "",
    PendingCertificate* pending = nullptr);

}  // namespace kelvane::agent::app
