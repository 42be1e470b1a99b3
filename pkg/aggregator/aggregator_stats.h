// The aggregator's process-wide statistics, as typed fields: the counters
// and flush rings published as the "aggregator" expvar map, and the
// "aggregator" telemetry. Internal to the aggregator package and its
// tests; the published names are the interface others read.
//
//   AggregatorStats& st = AggregatorStatsOfProcess();
//   st.numberOfFlush.Add(1);                       // "NumberOfFlush"
//   st.mainFlushTime.Add((clock.Now() - start).count());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/expvar/expvar.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::telemetry {
class Counter;
class Gauge;
}  // namespace kelvane::telemetry

namespace kelvane::aggregator {

class tagsetTelemetry;

// One flush statistic: a ring of the last 32 values.
class Stats {
 public:
  static constexpr int kRing = 32;

  explicit Stats(std::string name) : name_(std::move(name)) {}
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  void Add(int64_t value) EXCLUDES(mu_);
  // The slot of the last value (-1 before the first) and that value.
  int FlushIndex() const EXCLUDES(mu_);
  int64_t LastFlush() const EXCLUDES(mu_);
  // {"Flushes":[...],"FlushIndex":n,"LastFlush":n,"Name":"..."}
  std::string JSON() const EXCLUDES(mu_);
  const std::string& Name() const { return name_; }

  // Back to no values.
  void ResetForTest() EXCLUDES(mu_);

 private:
  const std::string name_;
  mutable util::Mutex mu_;
  int64_t flushes_[kRing] GUARDED_BY(mu_) = {};
  int flushIndex_ GUARDED_BY(mu_) = -1;
  int64_t lastFlush_ GUARDED_BY(mu_) = 0;
};

struct AggregatorStats {
  // Publishes the map "aggregator" (once per process: see
  // AggregatorStatsOfProcess) and makes the telemetry.
  AggregatorStats();
  ~AggregatorStats();
  AggregatorStats(const AggregatorStats&) = delete;
  AggregatorStats& operator=(const AggregatorStats&) = delete;

  // The durations of the flush steps (ns), published under "Flush".
  Stats checksMetricSampleFlushTime{"ChecksMetricSampleFlushTime"};
  Stats eventFlushTime{"EventFlushTime"};
  Stats mainFlushTime{"MainFlushTime"};
  Stats metricSketchFlushTime{"MetricSketchFlushTime"};
  Stats serviceCheckFlushTime{"ServiceCheckFlushTime"};
  // The sizes of the flushes, published under "FlushCount".
  Stats eventsFlushCount{"Events"};
  Stats seriesFlushCount{"Series"};
  Stats serviceChecksFlushCount{"ServiceChecks"};
  Stats sketchesFlushCount{"Sketches"};

  // Counters, each published under its name with a capital first letter.
  expvar::Int seriesFlushed;
  expvar::Int seriesFlushErrors;
  expvar::Int serviceCheckFlushErrors;
  expvar::Int serviceCheckFlushed;
  expvar::Int sketchesFlushErrors;
  expvar::Int sketchesFlushed;
  expvar::Int eventsFlushErrors;
  expvar::Int eventsFlushed;
  expvar::Int numberOfFlush;
  expvar::Int zepstatsdMetricSample;
  expvar::Int checksMetricSample;
  expvar::Int checksHistogramBucketMetricSample;
  expvar::Int serviceCheck;
  expvar::Int event;
  expvar::Int hostnameUpdate;
  expvar::Int orchestratorMetadata;
  expvar::Int orchestratorMetadataErrors;
  expvar::Int zepstatsdContexts;
  // Statsd samples dropped because their context was new and the time
  // sampler held its limit of contexts.
  expvar::Int zepstatsdContextsDropped;
  // Events and service checks refused because a flush held its most.
  expvar::Int eventsDropped;
  expvar::Int serviceChecksDropped;

  // Event-platform events and their errors by event type.
  std::shared_ptr<expvar::Map> eventPlatformEvents = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Map> eventPlatformEventsErrors = std::make_shared<expvar::Map>();
  // The tag-count telemetry of flushed series and sketches ("MetricTags").
  std::unique_ptr<tagsetTelemetry> tagsTlm;
  std::shared_ptr<expvar::Map> published = std::make_shared<expvar::Map>();

  // Telemetry, subsystem "aggregator".
  std::shared_ptr<telemetry::Counter> tlmFlush;
  std::shared_ptr<telemetry::Counter> tlmProcessed;
  std::shared_ptr<telemetry::Counter> tlmHostnameUpdate;
  std::shared_ptr<telemetry::Gauge> tlmZepstatsdContexts;
  std::shared_ptr<telemetry::Counter> tlmZepstatsdContextsDropped;
};

// The one instance, made on first use and never destroyed (the published
// variables point into it).
AggregatorStats& AggregatorStatsOfProcess();

}  // namespace kelvane::aggregator
