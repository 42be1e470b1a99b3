// The zepstatsd server: the statsd intake of the agent. It owns the
// listeners, the packet queue, the workers that cut packets into messages,
// parse and enrich them and hand batches to the aggregator, and the
// optional raw forwarding of every packet to another statsd endpoint.
//
//   auto s = zepstatsd::NewServer(aggregator);       // started
//   if (!s) log::Error(s.error().message());
//   ...
//   (*s)->Stop();
//
// Stop ends the listeners first (what they hold is handed on), then lets
// the forwarder and the workers drain the packet queue, so every packet
// received before Stop reaches the aggregator. The implementation and its
// test hooks are in server_impl.h.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::aggregator {
class BufferedAggregator;
}  // namespace kelvane::aggregator

namespace kelvane::zepstatsd::replay {
class TrafficCapture;
}  // namespace kelvane::zepstatsd::replay

namespace kelvane::zepstatsd {

// The options of NewServer beyond the aggregator.
struct ServerOptions {
  // Tags added to everything; none: zepstatsd_tags.
  std::optional<std::vector<std::string>> extraTags;
  // nullptr: config::Global().
  config::Config* cfg = nullptr;
  // The default host name; none: the agent's host-name resolution.
  std::optional<std::string> hostname;
};

class Server {
 public:
  virtual ~Server() = default;

  // Stops the listeners, drains the queue into the aggregator, ends every
  // task and joins it. Later calls do nothing.
  virtual void Stop() = 0;

  // The number of worker tasks the server may run: they start with the
  // traffic (none before the first packet) and go back to one when idle.
  virtual size_t WorkerCount() const = 0;
  // The per-metric debug statistics as JSON (zepstatsd_metrics_stats_enable).
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetJSONDebugStats() const = 0;

  // The traffic capture of the Unix socket (the local API's capture
  // trigger starts it); stopped by Stop.
  virtual replay::TrafficCapture* TCapture() = 0;
  // The per-metric debug statistics switch (zepstatsd_stats).
  virtual void EnableMetricsStats() = 0;
  virtual void DisableMetricsStats() = 0;
  virtual bool MetricsStatsEnabled() const = 0;
};

// Builds and starts the server. Fails with "listening on neither udp nor
// socket, please check your configuration" when no listener could be made.
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> NewServer(aggregator::BufferedAggregator* agg,
                                                                            ServerOptions opts = {});

}  // namespace kelvane::zepstatsd
