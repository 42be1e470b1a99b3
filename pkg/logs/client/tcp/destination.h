// The TCP destination of the logs pipelines: one long-lived connection to
// the intake, optionally in TLS (the server's name, or its address, is
// checked against the system's trusted roots) and optionally through a
// SOCKS5 proxy. Every payload is written as one frame: the API key, a
// space and the payload, then a line feed (raw lines) or, for protobuf
// records, the same bytes after a 4-byte big-endian length.
//
//   tcp::Destination dest(endpoint, /*useProto=*/false, destinationsCtx);
//   util::Error err = dest.Send("a log line");   // reconnects as needed
//
// Connecting retries with a randomised back-off (1 s, 2-3 s, ... up to
// 64-127 s) until it succeeds or the destinations context stops. A
// connection, a SOCKS5 exchange or a TLS handshake that takes longer than
// 20 s is abandoned and its socket closed.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logs/client/destination.h"
#include "pkg/logs/config/endpoints.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::client::tcp {

// The frame of one payload.
std::string Frame(std::string_view apiKey, std::string_view payload, bool useProto);
// Appends the frame of one payload to `out`.
void AppendFrame(std::string& out, std::string_view apiKey, std::string_view payload, bool useProto);

// The wait before connection attempt number `attempt` (from 1): 2^(e-1)
// seconds plus a whole random number of seconds below that, e = min(n, 7).
util::Duration BackoffDuration(int attempt, double randomUnit);

class Connection;

class ConnectionManager {
 public:
  explicit ConnectionManager(config::Endpoint endpoint);
  // host:port, an IPv6 host in brackets.
  std::string address() const;
  // Fails only when the context ends.
  [[nodiscard]] std::expected<std::unique_ptr<Connection>, util::Error> NewConnection(const util::Context& ctx);
  bool ShouldReset(util::Time created) const;
  void CloseConnection(Connection& conn);

 private:
  std::expected<std::unique_ptr<Connection>, util::Error> attempt(const util::Context& ctx);
  const config::Endpoint endpoint_;
  util::Mutex mu_;
  bool firstConn_ GUARDED_BY(mu_) = true;
};

class Destination final : public client::Destination {
 public:
  Destination(const config::Endpoint& endpoint, bool useProto, std::shared_ptr<DestinationsContext> ctx);
  ~Destination() override;

  util::Error Send(std::string_view payload) override;
  // Writes the frames of all payloads at once; the frames wholly written
  // before a failed write count as delivered.
  util::Error SendMany(std::span<const std::string_view>& pending) override;
  // Never waits: when 100 payloads already wait, the payload is dropped
  // and counted under the endpoint's host.
  void SendAsync(std::string payload) override;

 private:
  util::Context context() const;
  util::Error send(std::span<const std::string_view>& pending, const util::Context& ctx);

  const std::string apiKey_;
  const std::string host_;
  const bool useProto_;
  ConnectionManager connManager_;
  std::shared_ptr<DestinationsContext> destinationsCtx_;
  std::unique_ptr<Connection> conn_;
  util::Time connCreationTime_{};
  // The frames of the payloads being written and where each one ends;
  // kept to reuse their memory.
  std::string frames_;
  std::vector<size_t> frameEnds_;
  std::once_flag once_;
  util::CancelFunc cancelAsync_;  // set once, by the first SendAsync
  util::Chan<std::string> inputChan_{100};
  std::thread async_;
};

}  // namespace kelvane::logs::client::tcp
