// The zepstatsd server's implementation, for the zepstatsd package and its
// tests: the workers and their parser state, the set-up steps of NewServer,
// the message loop and the test hooks.
//
//   auto s = NewServerImpl(agg, opts);               // started, as NewServer
//   EXPECT_TRUE((*s)->EolEnabled(packets::SourceType::UDS));
//   (*s)->Stop();
#pragma once

#include <atomic>
#include <chrono>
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
#include "pkg/util/chan.h"
#include "pkg/util/error.h"
#include "pkg/zepstatsd/batcher.h"
#include "pkg/zepstatsd/debug_stats.h"
#include "pkg/zepstatsd/descriptions.h"
#include "pkg/zepstatsd/enrich.h"
#include "pkg/zepstatsd/listeners/listener.h"
#include "pkg/zepstatsd/packets/packets.h"
#include "pkg/zepstatsd/parser.h"
#include "pkg/zepstatsd/replay/capture.h"
#include "pkg/zepstatsd/server.h"

namespace kelvane::expvar {
class Int;
}  // namespace kelvane::expvar

namespace kelvane::stats {
class Stats;
}  // namespace kelvane::stats

namespace kelvane::zepstatsd {

// A message of a packet, cut for the description lookup when `split`.
struct PendingMessage {
  std::string_view msg;
  MessageKey key;
  bool split = false;
};

// One worker task's own state.
struct Worker {
  Worker(aggregator::BufferedAggregator& agg, float64ListPool& pool, int64_t internerSize, bool tlmEnabled)
      : batcher(agg), parser(pool, internerSize, tlmEnabled), samples(1024) {}

  // Named as the types they hold: the qualified type keeps the names apart.
  zepstatsd::batcher batcher;
  zepstatsd::parser parser;
  SampleList samples;
  metrics::MetricSample histCopy;  // reused for histogram-to-distribution copies
  // Context keys computed here, so the aggregator's single thread does
  // not have to read the tags of known contexts.
  aggregator::ContextKeyPrecomputer keys;
  // Counted here per message, into the shared counters per packet list.
  MetricMessageTally tally;
  // The messages seen before: their samples go to the aggregator compact.
  DescriptionCache descs;
  // The messages of the packet being handled.
  std::vector<PendingMessage> pending;
  // Asks the worker to give back what a burst left in its state (see
  // ServerImpl::ReleaseIdleMemory); it answers when it next waits.
  util::Chan<util::Signal> release{1};
  std::thread task;

  // Frees, between two packet lists, what its parser, sample list and
  // descriptions hold beyond what the steady flow needs: the descriptions
  // of a generation older than `descriptionAge`, and the rest once it
  // grew past what one message needs. Returns the bytes freed (an
  // estimate).
  size_t ReleaseMemory(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration descriptionAge);
};

// How long a worker waits without a packet list before it ends, unless it
// is the last one running.
inline constexpr std::chrono::seconds kWorkerIdle{60};

class ServerImpl final : public Server {
 public:
  ~ServerImpl() override;
  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;

  void Stop() override;
  size_t WorkerCount() const override { return workers_.size(); }
  // Workers running now: none before the first packet, then as many as the
  // queue's depth asks for, back to one after kWorkerIdle without traffic.
  size_t RunningWorkers() const { return demand_ ? demand_->Running() : 0; }
  std::expected<std::string, util::Error> GetJSONDebugStats() const override { return Debug.GetJSONDebugStats(); }

  bool Started() const { return started_.load(); }
  replay::TrafficCapture* TCapture() override { return capture_.get(); }
  bool UdsListenerRunning() const { return udsListenerRunning_; }

  // Per-metric debug statistics (read once per message).
  void EnableMetricsStats() override { Debug.EnableMetricsStats(); }
  void DisableMetricsStats() override { Debug.DisableMetricsStats(); }
  bool MetricsStatsEnabled() const override { return Debug.Enabled(); }

  // Created at start, disabled. Stop does not switch it off.
  zsdServerDebug Debug;

  // Whether a message from this source must end with a line feed.
  bool EolEnabled(packets::SourceType source) const;

  // The UDP listener, or nullptr.
  listeners::StatsdListener* UdpListenerForTest() const { return udp_; }
  const EnrichSettings& SettingsForTest() const { return settings_; }
  bool ForwardingForTest() const { return forwardFd_ >= 0; }
  // Handles `list` as a worker does, on the calling thread, with test
  // worker `worker` (0 to 3), made on its first call (for benchmarks: each
  // test worker is used by one thread at a time); the packets come from
  // PacketForTest and go back to the pool.
  void ParsePacketsForTest(packets::Packets& list, size_t worker = 0);
  packets::Packet* PacketForTest() { return sharedPacketPoolManager_->Get(); }
  // What test worker `worker` frees when asked at `now` (see
  // Worker::ReleaseMemory); 0 for a test worker not made yet.
  size_t ReleaseTestWorkerMemoryForTest(size_t worker, std::chrono::steady_clock::time_point now);
  // How long a worker beside others waits without a packet list before it
  // ends (kWorkerIdle); before the traffic the test sends.
  void SetWorkerIdleForTest(std::chrono::milliseconds idle) { workerIdleMs_.store(idle.count()); }

 private:
  friend std::expected<std::unique_ptr<ServerImpl>, util::Error> NewServerImpl(aggregator::BufferedAggregator* agg,
                                                                               ServerOptions opts);
  explicit ServerImpl(aggregator::BufferedAggregator& agg);

  // The set-up steps of NewServerImpl, in their order.
  std::shared_ptr<expvar::Int> SetUpPacketStatistics(config::Config& cfg);
  void SetUpQueueAndPools(config::Config& cfg);
  [[nodiscard]] util::Error SetUpListeners(config::Config& cfg);
  void ApplyNamingSettings(config::Config& cfg, const ServerOptions& opts);
  void ApplyLineEnds(config::Config& cfg);
  void ApplyWorkerSettings(config::Config& cfg);
  void SetUpForwarding(config::Config& cfg);
  void SetUpMapper(config::Config& cfg);
  void StartTasks(std::shared_ptr<expvar::Int> packetsLastSecond);

  // The tasks.
  void HandleMessages();
  void ForwardPackets();
  // Worker `slot`'s task, started by demand_ (StartWorker); it returns at
  // Stop, or once idle while others run.
  void StartWorker(size_t slot);
  void Run(Worker& w, size_t slot);
  // One batch of packets: parse every message, hand the results to the
  // worker's batcher, give each packet back to the pool, flush.
  void ParsePackets(Worker& w, packets::Packets& list);
  // One message of a packet, by its kind: parsed into the worker's batcher,
  // or logged and dropped when it does not parse.
  // `key`: the message cut for the description lookup, or nullptr when its
  // samples must take the full path.
  void HandleMessage(Worker& w, std::string_view msg, std::string_view origin, const MessageKey* key);
  void HandleMetricMessage(Worker& w, std::string_view msg, std::string_view origin, const MessageKey* key);
  // The samples of a message known by `e`, with the values `values`, as
  // compact samples; false (and nothing appended) when the values do not
  // parse: the full path then tells why.
  static bool AppendKnown(Worker& w, const DescriptionEntry& e, std::string_view values);
  static void PrefetchNextName(Worker& w, std::string_view rest);
  // On a heartbeat: frees the packets, sample batches and value lists no
  // longer needed after a burst, and asks every worker to free what its
  // own state holds (Worker::ReleaseMemory).
  void ReleaseIdleMemory();
  // A worker's answer to that request; trims the heap when much was freed.
  void ReleaseWorkerMemory(Worker& w);
  void ErrLog(std::string_view format, std::string_view message, const util::Error& err) const;

  std::vector<std::unique_ptr<listeners::StatsdListener>> listeners_;
  std::vector<std::thread> listenerTasks_;
  listeners::StatsdListener* udp_ = nullptr;
  listeners::StatsdListener* uds_ = nullptr;
  listeners::StatsdListener* pipe_ = nullptr;
  aggregator::BufferedAggregator* aggregator_ = nullptr;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Starts the workers with the traffic; made with workers_, before any
  // packet is queued.
  std::unique_ptr<packets::ReaderDemand> demand_;
  std::atomic<int64_t> workerIdleMs_{std::chrono::milliseconds(kWorkerIdle).count()};
  // What the listeners fill; with forwarding, the workers read
  // forwardedIn_, a second queue the forwarder fills (packetsIn_ is the
  // one the workers read).
  std::unique_ptr<packets::PacketsChannel> listenersOut_;
  std::unique_ptr<packets::PacketsChannel> forwardedIn_;
  packets::PacketsChannel* packetsIn_ = nullptr;
  size_t queueSize_ = 1;
  std::unique_ptr<packets::Pool> sharedPacketPool_;
  std::unique_ptr<packets::PoolManager> sharedPacketPoolManager_;
  // The Unix socket's traffic capture (the local API starts it).
  std::unique_ptr<replay::TrafficCapture> capture_;
  std::unique_ptr<float64ListPool> sharedFloat64List_;
  std::unique_ptr<stats::Stats> Statistics_;
  std::vector<std::thread> statisticsTasks_;
  std::atomic<bool> started_{false};
  std::once_flag stopOnce_;
  // Registered by the first worker (Run).
  std::once_flag healthOnce_;
  health::Handle health_;
  EnrichSettings settings_;
  OriginTelemetryCache origins_;
  bool histToDist_ = false;
  // No mapper: a sample's tags depend on its tags field only.
  bool plainTags_ = false;
  std::string histToDistPrefix_;
  bool eolTerminationUDP_ = false;
  bool eolTerminationUDS_ = false;
  bool eolTerminationNamedPipe_ = false;
  bool telemetryEnabled_ = false;
  bool disableVerboseLogs_ = false;
  bool udsListenerRunning_ = false;
  int64_t internerSize_ = 4096;
  // How long a worker's descriptions live (the contexts' expiry).
  std::chrono::seconds descriptionAge_{300};
  int forwardFd_ = -1;
  std::thread forwarderTask_;
  std::unique_ptr<Worker> testWorkers_[4];
};

// NewServer, with the implementation's type.
[[nodiscard]] std::expected<std::unique_ptr<ServerImpl>, util::Error> NewServerImpl(aggregator::BufferedAggregator* agg,
                                                                                    ServerOptions opts = {});

// Cuts the next message off the front of `contents`: the bytes before the
// first line feed, less one trailing carriage return. A last message
// without line feed is taken whole, unless `eolRequired`: it is then left
// unused, *unterminated is set and nothing is returned.
std::optional<std::string_view> NextMessage(std::string_view& contents, bool eolRequired, bool* unterminated);

// The number of workers for `procs` usable processors: max(2, procs - 2).
int WorkerCountFor(int procs);
// Processors this process may run on.
int UsableProcessors();

}  // namespace kelvane::zepstatsd
