// The TLS server of the agent's local API: one loopback port, HTTP/1.1 over
// TLS with the agent's self-signed certificate, each request handed to a
// Router. What the protocol leaves open is bounded: the time to send the
// request head and the head's size, the body's size, the number of open
// connections; each answer must be written within `writeTimeout`
// (`server_timeout`).
//
//   api::ServerOptions o{.address = "localhost", .port = 5001, .certPEM = c.certPEM, .keyPEM = c.keyPEM};
//   auto srv = api::Listen(o, router);      // error: "Unable to create the api server: ..."
//   ...
//   (*srv)->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "cmd/agent/api/router.h"
#include "pkg/util/error.h"

namespace kelvane::agent::api {

struct ServerOptions {
  std::string address = "localhost";  // "localhost" or a loopback IP
  int port = 5001;                    // 0 picks a free port
  std::string certPEM;
  std::string keyPEM;  // PKCS #1
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // A connection has this long for its TLS handshake and for each request's
  // head and body; an idle kept-alive connection is closed after it.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1 << 20;
  // Connections beyond this are closed as they are accepted.
  size_t maxConnections = 64;
  // Threads that serve connections (a handler that blocks holds one).
  int threads = 4;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual int Port() const = 0;
  // Closes the listener and every connection; joins the threads.
  virtual void Stop() = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> Listen(const ServerOptions& opts,
                                                                         std::shared_ptr<const Router> router);

}  // namespace kelvane::agent::api
