// The buffered aggregator: where every metric, histogram bucket, service
// check and event of the agent comes together before it leaves the host.
// One loop task drains eleven bounded input queues (capacity
// `aggregator_buffer_size`) into the statsd time sampler, one check sampler
// per registered sender and two buffers, and every flush interval hands
// sketches, series, service checks and events to the serializer, adding the
// agent's own signals ("kelvane.agent.running", the dropped-payloads series
// and the "kelvane.agent.up" service check).
//
//   auto* agg = aggregator::InitAggregatorWithFlushInterval(&serializer, &epf, hostname,
//                                                           std::chrono::seconds(15));
//   agg->AddAgentStartupTelemetry(version);
//   auto in = agg->GetBufferedChannels();           // the statsd server's queues
//   ...
//   aggregator::StopDefaultAggregator();
//
// Lock order: the sender pool's mutex before `mu`; `flushMutex` before
// `mu`; the recurrent-series mutex and each Stats mutex are taken alone.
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
#include <vector>

#include "pkg/aggregator/sender.h"
#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/metrics/series.h"
#include "pkg/metrics/service_check.h"
#include "pkg/status/health/health.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/select.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::serializer {
class MetricSerializer;
}
namespace kelvane::epforwarder {
class EventPlatformForwarder;
}

namespace kelvane::aggregator {

class CheckSampler;
class TimeSampler;

inline constexpr int64_t kBucketSize = 10;  // seconds of a statsd bucket
inline constexpr size_t kMetricSamplePoolBatchSize = 32;

// The input queues, shared by the aggregator and every sender made from it
// (a sender that outlives the aggregator still holds valid queues).
struct aggregatorInputs {
  explicit aggregatorInputs(size_t capacity, util::Clock* clock);

  util::Chan<metrics::MetricSampleBatch> bufferedMetricIn;
  util::Chan<metrics::MetricSampleBatch> bufferedMetricInWithTs;
  util::Chan<metrics::ServiceChecks> bufferedServiceCheckIn;
  util::Chan<metrics::Events> bufferedEventIn;
  util::Chan<metrics::MetricSample> metricIn;
  util::Chan<metrics::Event> eventIn;
  util::Chan<metrics::ServiceCheck> serviceCheckIn;
  util::Chan<senderMetricSample> checkMetricIn;
  util::Chan<senderHistogramBucket> checkHistogramBucketIn;
  util::Chan<senderOrchestratorMetadata> orchestratorMetadataIn;
  util::Chan<senderEventPlatformEvent> eventPlatformIn;

  // Closed when the aggregator has stopped: a send that finds its queue
  // full then is dropped instead of waiting for ever.
  util::Chan<util::Signal> stopped{0};
  // Submissions dropped that way.
  std::atomic<int64_t> droppedAfterStop{0};
  util::Clock* clock;

  // Blocks while `ch` is full, unless the aggregator has stopped; false
  // when the value was dropped.
  template <class T>
  bool send(util::Chan<T>& ch, T value);
};

template <class T>
bool aggregatorInputs::send(util::Chan<T>& ch, T value) {
  if (stopped.Closed()) {
    if (ch.TrySend(std::move(value))) return true;
    droppedAfterStop.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool sent = false;
  util::Select().Send(ch, std::move(value), [&](bool ok) { sent = ok; }).Recv(stopped).Wait();
  if (!sent) droppedAfterStop.fetch_add(1, std::memory_order_relaxed);
  return sent;
}

// The statsd server's three queues.
struct BufferedChannels {
  util::Chan<metrics::MetricSampleBatch>* bufferedMetricIn = nullptr;
  util::Chan<metrics::Events>* bufferedEventIn = nullptr;
  util::Chan<metrics::ServiceChecks>* bufferedServiceCheckIn = nullptr;
};

// One flush statistic: a ring of the last 32 values.
struct Stats {
  static constexpr int kRing = 32;
  int64_t Flushes[kRing] = {};
  int FlushIndex = -1;
  int64_t LastFlush = 0;
  std::string Name;
  mutable std::mutex m;

  void add(int64_t value);
  // FlushIndex and LastFlush, read under the record's mutex.
  int flushIndex() const {
    std::lock_guard lock(m);
    return FlushIndex;
  }
  int64_t lastFlush() const {
    std::lock_guard lock(m);
    return LastFlush;
  }
  // {"Flushes":[...],"FlushIndex":n,"LastFlush":n,"Name":"..."}
  std::string JSON() const;
};

// Everything a new aggregator takes. Only the first four are the agent's
// arguments; the rest default to the process's own.
struct AggregatorOptions {
  serializer::MetricSerializer* serializer = nullptr;
  epforwarder::EventPlatformForwarder* eventPlatformForwarder = nullptr;
  std::string hostname;
  util::Duration flushInterval = std::chrono::seconds(15);
  // nullptr: config::Global().
  config::Config* cfg = nullptr;
  // nullptr: util::RealClock().
  util::Clock* clock = nullptr;
  // The tagger's tags of the agent's own container; none by default.
  std::function<std::expected<std::vector<std::string>, util::Error>()> agentTags;
  // The count of payloads dropped since the start; by default the
  // serializer splitter's.
  std::function<int64_t()> payloadDrops;
};

class BufferedAggregator {
 public:
  explicit BufferedAggregator(AggregatorOptions opts);
  ~BufferedAggregator();
  BufferedAggregator(const BufferedAggregator&) = delete;
  BufferedAggregator& operator=(const BufferedAggregator&) = delete;

  // Starts the loop task (once).
  void Start();
  // Ends the loop, then (with `aggregator_stop_timeout` above 0) flushes
  // once more, waiting for the serializer at most that many seconds. Later
  // calls do nothing.
  void Stop();

  // The statsd server's queues (see GetBufferedChannels) and the others.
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
  const metrics::MetricSamplePool& GetMetricSamplePool() const { return metricSamplePool_; }
  const std::shared_ptr<aggregatorInputs>& inputs() const { return inputs_; }

  // Immediate complete flush (closes the statsd bucket holding now) and
  // its acknowledgement, both unbuffered.
  util::Chan<bool>& ServerlessFlush() { return serverlessFlush_; }
  util::Chan<util::Signal>& ServerlessFlushDone() { return serverlessFlushDone_; }
  // A new hostname and its acknowledgement, both unbuffered.
  util::Chan<std::string>& hostnameUpdate() { return hostnameUpdate_; }
  util::Chan<util::Signal>& hostnameUpdateDone() { return hostnameUpdateDone_; }
  // The heartbeat queue of the liveness component "aggregator": the loop
  // takes it whenever it waits, so a full queue means a stuck loop.
  util::Chan<util::Time>& healthChan() { return *health_.C(); }
  // Replaces the flush ticker's channel; call before Start.
  void SetTickerChan(util::Chan<util::Time>* c) { tickerChan_ = c; }

  void AddAgentStartupTelemetry(const std::string& agentVersion);
  // Flushes everything due at `start`; with `waitForSerializer` returns
  // once the serializer has taken every payload, otherwise hands each
  // non-empty kind to a task of its own.
  void Flush(util::Time start, bool waitForSerializer);
  std::pair<metrics::Series, metrics::SketchSeriesList> GetSeriesAndSketches(util::Time before);
  metrics::ServiceChecks GetServiceChecks();
  metrics::Events GetEvents();
  // The event-platform forwarder's Purge result (empty without one).
  std::map<std::string, std::vector<std::string>> GetEventPlatformEvents();

  // For the senders: both under `mu`.
  util::Error registerSender(const std::string& id);
  void deregisterSender(const std::string& id);

  const std::string& MetricPrefix() const { return metricPrefix_; }
  const std::string& agentName() const { return agentName_; }
  std::string hostname() const;
  util::Clock& clock() const { return *clock_; }

 private:
  struct taskGroup;

  void run();
  void handleSenderSample(senderMetricSample ss);
  void handleSenderBucket(senderHistogramBucket b);
  void handleEventPlatformEvent(senderEventPlatformEvent e);
  util::Error sendEventPlatformEvent(const std::string& rawEvent, const std::string& eventType);
  void addServiceCheck(metrics::ServiceCheck sc, double now);
  void addEvent(metrics::Event e, double now);
  std::vector<std::string> tags(bool withVersion) const;
  void sendSketches(util::Time start, metrics::SketchSeriesList sketches, bool waitForSerializer);
  void sendSeries(util::Time start, metrics::Series series, bool waitForSerializer);
  void flushServiceChecks(util::Time start, bool waitForSerializer);
  void flushEvents(util::Time start, bool waitForSerializer);
  void pushSketches(util::Time start, metrics::SketchSeriesList sketches);
  void pushSeries(util::Time start, metrics::Series series);
  void sendServiceChecks(util::Time start, metrics::ServiceChecks checks);
  void sendEvents(util::Time start, metrics::Events events);
  void runOrWait(bool wait, std::function<void()> fn);
  double timeNowNano() const;

  std::shared_ptr<aggregatorInputs> inputs_;
  metrics::MetricSamplePool metricSamplePool_;
  std::unique_ptr<TimeSampler> statsdSampler_;
  std::unordered_map<std::string, std::unique_ptr<CheckSampler>> checkSamplers_;
  metrics::ServiceChecks serviceChecks_;
  metrics::Events events_;
  util::Duration flushInterval_;
  std::mutex mu_;
  std::mutex flushMutex_;
  serializer::MetricSerializer* serializer_;
  epforwarder::EventPlatformForwarder* eventPlatformForwarder_;
  mutable std::mutex hostnameMu_;
  std::string hostname_;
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
  std::unique_ptr<taskGroup> tasks_;
  std::thread loop_;
  std::once_flag started_;
  std::atomic<bool> stopped_{false};
};

// Builds an aggregator, not started.
std::unique_ptr<BufferedAggregator> NewBufferedAggregator(AggregatorOptions opts);
std::unique_ptr<BufferedAggregator> NewBufferedAggregator(serializer::MetricSerializer* s,
                                                          epforwarder::EventPlatformForwarder* epf,
                                                          std::string hostname, util::Duration flushInterval);

// The process-wide aggregator: the first call builds and starts it; later
// calls return it and ignore their arguments.
BufferedAggregator* InitAggregatorWithFlushInterval(serializer::MetricSerializer* s,
                                                    epforwarder::EventPlatformForwarder* epf,
                                                    const std::string& hostname, util::Duration flushInterval);
BufferedAggregator* InitAggregatorWithOptions(AggregatorOptions opts);
// With the agent's 15-second flush interval.
BufferedAggregator* InitAggregator(serializer::MetricSerializer* s, epforwarder::EventPlatformForwarder* epf,
                                   const std::string& hostname);
// The singleton, or nullptr before it exists.
BufferedAggregator* GetAggregatorInstance();
// Stops the singleton if there is one.
void StopDefaultAggregator();
// Stops and forgets the singleton and the sender pool, so a test can build
// another (tests only).
void resetAggregatorForTest();

// Series sent again at every flush, stamped with the flush time.
void AddRecurrentSeries(std::shared_ptr<metrics::Serie> newSerie);
// Removes a series added by AddRecurrentSeries (the same object); false
// when it was not registered.
bool RemoveRecurrentSeries(const std::shared_ptr<metrics::Serie>& serie);
void resetRecurrentSeriesForTest();

// The flush statistics, by name ("ChecksMetricSampleFlushTime",
// "ServiceCheckFlushTime", "EventFlushTime", "MainFlushTime",
// "MetricSketchFlushTime"; "ServiceChecks", "Series", "Events",
// "Sketches"); nullptr for an unknown name.
Stats* flushTimeStats(const std::string& name);
Stats* flushCountStats(const std::string& name);
// A counter of the "aggregator" published map ("SeriesFlushed", ...).
int64_t aggregatorCounter(const std::string& name);
// The "EventPlatformEvents" / "EventPlatformEventsErrors" count of a type.
int64_t eventPlatformEventCount(const std::string& eventType, bool errors);
// Zeroes every statistic and counter of the published map (tests only).
void resetAggregatorStatsForTest();

}  // namespace kelvane::aggregator
