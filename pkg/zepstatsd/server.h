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
// received before Stop reaches the aggregator.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/aggregator/context_resolver.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/status/health/health.h"
#include "pkg/util/error.h"
#include "pkg/zepstatsd/batcher.h"
#include "pkg/zepstatsd/debug_stats.h"
#include "pkg/zepstatsd/enrich.h"
#include "pkg/zepstatsd/listeners/listener.h"
#include "pkg/zepstatsd/packets/packets.h"
#include "pkg/zepstatsd/parser.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::aggregator {
class BufferedAggregator;
}  // namespace kelvane::aggregator

namespace kelvane::expvar {
class Int;
}  // namespace kelvane::expvar

namespace kelvane::stats {
class Stats;
}  // namespace kelvane::stats

namespace kelvane::zepstatsd {

class Server;

// One worker task's own state.
struct worker {
  worker(Server* s, aggregator::BufferedAggregator& agg, float64ListPool& pool, int64_t internerSize,
         bool tlmEnabled)
      : server(s), batcher_(agg), parser_(pool, internerSize, tlmEnabled), samples(1024) {}

  Server* server;
  batcher batcher_;
  parser parser_;
  SampleList samples;
  metrics::MetricSample histCopy;  // reused for histogram-to-distribution copies
  // Context keys computed here, so the aggregator's single thread does
  // not have to read the tags of known contexts.
  aggregator::ContextKeyPrecomputer keys;
  std::thread task;
};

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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the listeners, drains the queue into the aggregator, ends every
  // task and joins it. Later calls do nothing.
  void Stop();

  bool Started() const { return started_.load(); }
  bool UdsListenerRunning() const { return udsListenerRunning_; }
  size_t workerCount() const { return workers_.size(); }
  const std::vector<std::unique_ptr<listeners::StatsdListener>>& Listeners() const { return listeners_; }
  // The listener of each kind, or nullptr.
  listeners::StatsdListener* udpListener() const { return udp_; }
  listeners::StatsdListener* udsListener() const { return uds_; }
  listeners::StatsdListener* namedPipeListener() const { return pipe_; }
  const enrichSettings& settings() const { return settings_; }
  bool forwarding() const { return forwardFd_ >= 0; }

  // Per-metric debug statistics (read once per message).
  void EnableMetricsStats() { Debug.EnableMetricsStats(); }
  void DisableMetricsStats() { Debug.DisableMetricsStats(); }
  bool MetricsStatsEnabled() const { return Debug.Enabled(); }
  [[nodiscard]] std::expected<std::string, util::Error> GetJSONDebugStats() const { return Debug.GetJSONDebugStats(); }

  // Created at start, disabled. Stop does not switch it off.
  zsdServerDebug Debug;

  // One batch of packets: parse every message, hand the results to the
  // worker's batcher, give each packet back to the pool, flush.
  void parsePackets(worker& w, packets::Packets& list);
  // Whether a message from this source must end with a line feed.
  bool eolEnabled(packets::SourceType source) const;

 private:
  friend std::expected<std::unique_ptr<Server>, util::Error> NewServer(aggregator::BufferedAggregator* agg,
                                                                      ServerOptions opts);
  Server() = default;
  void handleMessages();
  void forwarder();
  void run(worker& w);
  void errLog(std::string_view format, std::string_view message, const util::Error& err) const;

  std::vector<std::unique_ptr<listeners::StatsdListener>> listeners_;
  std::vector<std::thread> listenerTasks_;
  listeners::StatsdListener* udp_ = nullptr;
  listeners::StatsdListener* uds_ = nullptr;
  listeners::StatsdListener* pipe_ = nullptr;
  aggregator::BufferedAggregator* aggregator_ = nullptr;
  std::vector<std::unique_ptr<worker>> workers_;
  // What the listeners fill; with forwarding, workersIn_ is a second queue
  // the forwarder fills.
  std::unique_ptr<packets::PacketsChannel> listenersOut_;
  std::unique_ptr<packets::PacketsChannel> forwardedIn_;
  packets::PacketsChannel* packetsIn_ = nullptr;
  std::unique_ptr<packets::Pool> sharedPacketPool_;
  std::unique_ptr<packets::PoolManager> sharedPacketPoolManager_;
  std::unique_ptr<float64ListPool> sharedFloat64List_;
  std::unique_ptr<stats::Stats> Statistics_;
  std::vector<std::thread> statisticsTasks_;
  std::atomic<bool> started_{false};
  std::once_flag stopOnce_;
  health::Handle health_;
  enrichSettings settings_;
  originTelemetryCache origins_;
  bool histToDist_ = false;
  // No mapper: a sample's tags depend on its tags field only.
  bool plainTags_ = false;
  static void prefetchNextName(worker& w, std::string_view rest);
  std::string histToDistPrefix_;
  bool eolTerminationUDP_ = false;
  bool eolTerminationUDS_ = false;
  bool eolTerminationNamedPipe_ = false;
  bool telemetryEnabled_ = false;
  bool disableVerboseLogs_ = false;
  bool udsListenerRunning_ = false;
  int64_t internerSize_ = 4096;
  int forwardFd_ = -1;
  std::thread forwarderTask_;
};

// Builds and starts the server. Fails with "listening on neither udp nor
// socket, please check your configuration" when no listener could be made.
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> NewServer(aggregator::BufferedAggregator* agg,
                                                                            ServerOptions opts = {});

// Cuts the next message off the front of `contents`: the bytes before the
// first line feed, less one trailing carriage return. A last message
// without line feed is taken whole, unless `eolRequired`: it is then left
// unused, *unterminated is set and nothing is returned.
std::optional<std::string_view> nextMessage(std::string_view& contents, bool eolRequired, bool* unterminated);

// The number of workers for `procs` usable processors: max(2, procs - 2).
int workerCountFor(int procs);
// Processors this process may run on.
int usableProcessors();

}  // namespace kelvane::zepstatsd
