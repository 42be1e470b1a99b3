// The buffered aggregator's implementation (the one BufferedAggregator
// there is), for the aggregator package and its tests: the loop, the flush
// steps, the senders' samplers and the test hooks.
//
//   auto agg = std::make_unique<BufferedAggregatorImpl>(opts);   // not started
//   agg->checkMetricIn().Send(...);                             // a queue directly
//   agg->Flush(clock.Now(), true);                              // waits for the serializer
//   auto [series, sketches] = agg->GetSeriesAndSketches(clock.Now());
//
// Locks: `flushMutex_` before `statsdFlushMu_` before `mu_`, and the sender
// pool's mutex (sender.cpp) before `mu_`; `hostnameMu_`, the recurrent-series
// mutex and each Stats mutex are taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_stats.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/metrics/series.h"
#include "pkg/metrics/service_check.h"
#include "pkg/status/health/health.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::telemetry {
class SimpleCounter;
}  // namespace kelvane::telemetry

namespace kelvane::aggregator {

class CheckSampler;
class TimeSampler;
struct SenderPool;
struct DefaultSenderSlot;

inline constexpr int64_t kBucketSize = 10;  // seconds of a statsd bucket

// The statsd server's three queues.
struct BufferedChannels {
  util::Chan<metrics::MetricSampleBatch>* bufferedMetricIn = nullptr;
  util::Chan<metrics::Events>* bufferedEventIn = nullptr;
  util::Chan<metrics::ServiceChecks>* bufferedServiceCheckIn = nullptr;
};

class BufferedAggregatorImpl final : public BufferedAggregator {
 public:
  explicit BufferedAggregatorImpl(AggregatorOptions opts);
  ~BufferedAggregatorImpl() override;
  BufferedAggregatorImpl(const BufferedAggregatorImpl&) = delete;
  BufferedAggregatorImpl& operator=(const BufferedAggregatorImpl&) = delete;

  void Start() override;
  void Stop() override;
  void AddAgentStartupTelemetry(const std::string& agentVersion) override;
  const std::shared_ptr<AggregatorInputs>& inputs() const override { return inputs_; }
  const metrics::MetricSamplePool& GetMetricSamplePool() const override { return metricSamplePool_; }
  bool AddStatsdSamples(const metrics::MetricSample* samples, size_t n, ContextHint* const* hints) override
      EXCLUDES(mu_);

  // The input queues one by one.
  util::Chan<metrics::MetricSampleBatch>& bufferedMetricIn() { return inputs_->bufferedMetricIn; }
  util::Chan<metrics::MetricSampleBatch>& bufferedMetricInWithTs() { return inputs_->bufferedMetricInWithTs; }
  util::Chan<metrics::ServiceChecks>& bufferedServiceCheckIn() { return inputs_->bufferedServiceCheckIn; }
  util::Chan<metrics::Events>& bufferedEventIn() { return inputs_->bufferedEventIn; }
  util::Chan<metrics::MetricSample>& metricIn() { return inputs_->metricIn; }
  util::Chan<metrics::Event>& eventIn() { return inputs_->eventIn; }
  util::Chan<metrics::ServiceCheck>& serviceCheckIn() { return inputs_->serviceCheckIn; }
  util::Chan<senderMetricSample>& checkMetricIn() { return inputs_->checkMetricIn; }
  util::Chan<senderHistogramBucket>& checkHistogramBucketIn() { return inputs_->checkHistogramBucketIn; }
  util::Chan<senderOrchestratorMetadata>& orchestratorMetadataIn() { return inputs_->orchestratorMetadataIn; }
  util::Chan<senderEventPlatformEvent>& eventPlatformIn() { return inputs_->eventPlatformIn; }
  BufferedChannels GetBufferedChannels();

  // Immediate complete flush (closes the statsd bucket holding now) and
  // its acknowledgement, both unbuffered.
  util::Chan<bool>& ServerlessFlush() { return serverlessFlush_; }
  util::Chan<util::Signal>& ServerlessFlushDone() { return serverlessFlushDone_; }
  // A new hostname and its acknowledgement, both unbuffered.
  util::Chan<std::string>& hostnameUpdate() { return hostnameUpdate_; }
  util::Chan<util::Signal>& hostnameUpdateDone() { return hostnameUpdateDone_; }

  // Flushes everything due at `start`; with `waitForSerializer` returns
  // once the serializer has taken every payload, otherwise hands each
  // non-empty kind to a task of its own.
  void Flush(util::Time start, bool waitForSerializer) EXCLUDES(flushMutex_, mu_);
  std::pair<metrics::Series, metrics::SketchSeriesList> GetSeriesAndSketches(util::Time before)
      EXCLUDES(statsdFlushMu_, mu_);
  metrics::ServiceChecks GetServiceChecks() EXCLUDES(mu_);
  metrics::Events GetEvents() EXCLUDES(mu_);
  // The event-platform forwarder's Purge result (empty without one).
  std::map<std::string, std::vector<std::string>> GetEventPlatformEvents();

  // For the senders.
  util::Error registerSender(const std::string& id) EXCLUDES(mu_);
  void deregisterSender(const std::string& id) EXCLUDES(mu_);

  const std::string& MetricPrefix() const { return metricPrefix_; }
  const std::string& agentName() const { return agentName_; }
  std::string hostname() const EXCLUDES(hostnameMu_);
  util::Clock& clock() const { return *clock_; }

  // Replaces the flush ticker's channel; call before Start.
  void SetTickerChanForTest(util::Chan<util::Time>* c) { tickerChan_ = c; }
  // The heartbeat queue of the liveness component "aggregator": the loop
  // takes it whenever it waits, so a full queue means a stuck loop.
  util::Chan<util::Time>& HealthChanForTest() { return *health_.C(); }

 private:
  // The lock order of the sender pool and the default sender is declared
  // on their mutexes, against `mu_`.
  friend struct SenderPool;
  friend struct DefaultSenderSlot;
  struct TaskGroup;
  struct LoopInputs;
  struct ProcessedTelemetry;

  // The loop and its steps.
  void Run();
  util::Chan<util::Time>* StartFlushTicker(util::Ticker& ticker);
  bool Handle(LoopInputs& in, int source, const ProcessedTelemetry& processed);
  void FlushOnTick();
  bool FlushForServerless();
  void TakeStatsdSample(const metrics::MetricSample& sample, const ProcessedTelemetry& processed) EXCLUDES(mu_);
  void TakeStatsdBatch(metrics::MetricSampleBatch batch, bool timestamped, const ProcessedTelemetry& processed)
      EXCLUDES(mu_);
  void TakeServiceChecks(metrics::ServiceChecks checks, const ProcessedTelemetry& processed);
  void TakeEvents(metrics::Events events, const ProcessedTelemetry& processed);
  bool TakeHostname(const std::string& hostname);
  void TakeOrchestratorMetadata(senderOrchestratorMetadata item);
  // Sends an acknowledgement on an unbuffered channel; false when a stop
  // request arrived first (the loop then ends).
  bool Acknowledge(util::Chan<util::Signal>& done);

  void HandleSenderSample(senderMetricSample ss) EXCLUDES(mu_);
  void HandleSenderBucket(senderHistogramBucket b) EXCLUDES(mu_);
  void HandleEventPlatformEvent(senderEventPlatformEvent e);
  util::Error SendEventPlatformEvent(const std::string& rawEvent, const std::string& eventType);
  // `own`: the agent's own, taken even when kMaxHeldPerFlush are held.
  void AddServiceCheck(metrics::ServiceCheck sc, double now, bool own = false) EXCLUDES(mu_);
  void AddEvent(metrics::Event e, double now) EXCLUDES(mu_);

  // The flush steps.
  std::vector<std::string> Tags(bool withVersion) const;
  void SendSketches(util::Time start, metrics::SketchSeriesList sketches, bool waitForSerializer);
  void SendSeries(util::Time start, metrics::Series series, bool waitForSerializer);
  void AppendRecurrentSeries(metrics::Series& series, double ts, const std::string& host) const;
  void AppendAgentSeries(metrics::Series& series, double ts, const std::string& host) const;
  void FlushServiceChecks(util::Time start, bool waitForSerializer);
  void FlushEvents(util::Time start, bool waitForSerializer);
  void FlushCheckMetricsTelemetry() EXCLUDES(mu_);
  void PushSketches(util::Time start, metrics::SketchSeriesList sketches);
  void PushSeries(util::Time start, metrics::Series series);
  void PushServiceChecks(util::Time start, metrics::ServiceChecks checks);
  void PushEvents(util::Time start, metrics::Events events);
  void RunOrWait(bool wait, std::function<void()> fn);
  double TimeNowNano() const;

  AggregatorStats& stats_;
  std::shared_ptr<AggregatorInputs> inputs_;
  metrics::MetricSamplePool metricSamplePool_;
  util::Duration flushInterval_;

  util::Mutex flushMutex_ ACQUIRED_BEFORE(statsdFlushMu_, mu_);
  // Held by a flush of the statsd sampler from its start until its series
  // are made (outside mu_): no other may free their contexts meanwhile.
  util::Mutex statsdFlushMu_ ACQUIRED_BEFORE(mu_);
  util::Mutex mu_;
  std::unique_ptr<TimeSampler> statsdSampler_ PT_GUARDED_BY(mu_);
  // Between Start and Stop: AddStatsdSamples takes samples.
  bool takesStatsdDirectly_ GUARDED_BY(mu_) = false;
  // The "processed" count of the statsd samples AddStatsdSamples takes.
  std::shared_ptr<telemetry::SimpleCounter> processedZepstatsd_;
  std::unordered_map<std::string, std::unique_ptr<CheckSampler>> checkSamplers_ GUARDED_BY(mu_);
  metrics::ServiceChecks serviceChecks_ GUARDED_BY(mu_);
  metrics::Events events_ GUARDED_BY(mu_);
  // Service checks and events refused since the last flush because
  // kMaxHeldPerFlush were already held.
  int64_t serviceChecksDropped_ GUARDED_BY(mu_) = 0;
  int64_t eventsDropped_ GUARDED_BY(mu_) = 0;

 public:
  // The most service checks, and the most events, held for one flush: a
  // flood of them must not grow the agent without bound.
  static constexpr size_t kMaxHeldPerFlush = 100000;

 private:
  serializer::MetricSerializer* serializer_;
  epforwarder::EventPlatformForwarder* eventPlatformForwarder_;
  mutable util::Mutex hostnameMu_;
  std::string hostname_ GUARDED_BY(hostnameMu_);
  util::Chan<std::string> hostnameUpdate_{0};
  util::Chan<util::Signal> hostnameUpdateDone_{0};
  util::Chan<util::Time>* tickerChan_ = nullptr;
  util::Chan<bool> serverlessFlush_{0};
  util::Chan<util::Signal> serverlessFlushDone_{0};
  util::Chan<util::Signal> stopChan_{0};
  health::Handle health_;
  std::string agentName_;
  bool tlmContainerTagsEnabled_ = false;
  std::function<std::expected<std::vector<std::string>, util::Error>()> agentTags_;
  std::function<int64_t()> payloadDrops_;
  std::string metricPrefix_ = "kelvane";
  config::Config* cfg_;
  util::Clock* clock_;

  std::atomic<bool> eventPlatformWarned_{false};
  std::unique_ptr<TaskGroup> tasks_;
  std::thread loop_;
  std::once_flag started_;
  std::atomic<bool> stopped_{false};
};

// The implementation behind an aggregator of this package (every
// BufferedAggregator is one); nullptr stays nullptr.
inline BufferedAggregatorImpl* ImplOf(BufferedAggregator* agg) { return static_cast<BufferedAggregatorImpl*>(agg); }

// Stops and forgets the singleton and the sender pool, so a test can build
// another.
void ResetAggregatorForTest();
void ResetRecurrentSeriesForTest();

// The flush statistics by published name ("ChecksMetricSampleFlushTime",
// "ServiceCheckFlushTime", "EventFlushTime", "MainFlushTime",
// "MetricSketchFlushTime"; "ServiceChecks", "Series", "Events",
// "Sketches"); nullptr for an unknown name.
Stats* FlushTimeStatsForTest(std::string_view name);
Stats* FlushCountStatsForTest(std::string_view name);
// A counter of the "aggregator" published map ("SeriesFlushed", ...); 0
// for an unknown name.
int64_t CounterForTest(std::string_view name);
// The "EventPlatformEvents" / "EventPlatformEventsErrors" count of a type.
int64_t EventPlatformEventCountForTest(const std::string& eventType, bool errors);
// Zeroes every statistic and counter of the published map.
void ResetAggregatorStatsForTest();

}  // namespace kelvane::aggregator
