// The time sampler: aggregates the statsd samples into fixed buckets of
// `interval` seconds (10) aligned on multiples of the interval in Unix
// time, and at each flush emits the series and sketch series of the
// buckets that have closed. Counters that stop reporting keep reporting 0
// for `zepstatsd_expiry_seconds`; contexts are forgotten
// `zepstatsd_context_expiry_seconds` after their last sample (both read
// at every flush, default 300). At most `zepstatsd_context_limit`
// contexts are tracked (read once): a sample of a new context beyond it is
// dropped and counted, so no input can grow the sampler without bound.
//
// Not safe for concurrent use: the aggregator feeds and flushes it under
// its lock. ContextCount may be read by any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/aggregator/ckey/key_map.h"
#include "pkg/aggregator/context_resolver.h"
#include "pkg/aggregator/sketch_map.h"
#include "pkg/metrics/context_metrics.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/series.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::aggregator {

// The identity of one output series within a flush.
struct SerieSignature {
  metrics::APIMetricType mType = metrics::APIMetricType::Gauge;
  ckey::ContextKey contextKey = 0;
  std::string nameSuffix;
  friend bool operator==(const SerieSignature&, const SerieSignature&) = default;
};

class TimeSampler {
 public:
  // `interval` 0 means 10. `cfg` (not owned; it must outlive the sampler)
  // gives the two expiry settings; without it, or for a key it does not
  // know, they are 300 seconds.
  explicit TimeSampler(int64_t interval, const config::Config* cfg = nullptr);

  // The start of the bucket holding `timestamp`.
  int64_t calculateBucketStart(double timestamp) const;
  bool isBucketStillOpen(int64_t bucketStart, int64_t cutOff) const { return bucketStart + interval_ > cutOff; }

  void addSample(const metrics::MetricSample& sample, double timestamp);
  // Adds the samples in order, as addSample does each; while it works on
  // one, it asks ahead for the records, table slots and samplers of those
  // a few places later whose context keys came computed, reaching into
  // `next` (the samples the caller adds next, if it has them) near the end.
  void addSamples(std::span<const metrics::MetricSample> samples, double timestamp,
                  std::span<const metrics::MetricSample> next = {});
  // The same, where hints[i] (nullptr for none) is where the producer keeps
  // the entry of samples[i]'s context between batches: a sample whose
  // context key counts and whose hint is current reaches its context
  // without a lookup, and the hint is brought up to date for the next.
  // The producer owns the hints and calls from the thread that uses them.
  void addSamples(std::span<const metrics::MetricSample> samples, double timestamp,
                  std::span<ContextHint* const> hints);
  // Emits the buckets that end at or before `timestamp` truncated to the
  // interval, then forgets the contexts that expired.
  std::pair<metrics::Series, metrics::SketchSeriesList> flush(double timestamp);

  // What flush has left to do once the closed buckets are out: their
  // samplers, the contexts of their keys (kept alive, those the flush
  // forgot included), and the interval.
  struct ClosedBuckets {
    std::vector<std::pair<int64_t, metrics::ContextMetrics>> buckets;  // oldest first
    ckey::KeyMap<const Context*> contexts;
    std::vector<ContextPtr> forgotten;
    // Keeps the contexts' texts alive for the series that share them.
    std::shared_ptr<const void> textsOwner;
    int64_t interval = 0;
    // Many contexts were forgotten: the heap's free memory is given back
    // once they are freed.
    bool releaseMemory = false;
  };
  // flush in two parts: this one takes the closed buckets out and does the
  // rest of flush; SeriesOf then makes their series, reading nothing of the
  // sampler, so that it may run while others add samples (but not during
  // another flush, which may free the contexts).
  std::pair<ClosedBuckets, metrics::SketchSeriesList> flushClosed(double timestamp);
  static metrics::Series SeriesOf(ClosedBuckets closed);

  // Receives the number of tracked contexts after every flush (the
  // aggregator publishes it).
  void SetContextCountSink(std::function<void(int64_t)> sink) { contextCountSink_ = std::move(sink); }
  int64_t ContextCount() const { return contextCount_.load(std::memory_order_relaxed); }
  // Receives, after a flush, the number of samples dropped since the
  // previous one because their context was new and the limit reached
  // (called only when some were).
  void SetContextDropSink(std::function<void(int64_t)> sink) { contextDropSink_ = std::move(sink); }
  // The most contexts tracked at once.
  size_t contextLimit() const { return contextLimit_; }

  int64_t interval() const { return interval_; }
  const timestampContextResolver& contextResolver() const { return contextResolver_; }
  size_t bucketCount() const { return metricsByTimestamp_.size(); }
  bool counterTracked(ckey::ContextKey key) const { return counterLastSampledByContext_.find(key) != nullptr; }
  // Slots of the table of zero-filled counters, used or not.
  size_t counterTableCapacity() const { return counterLastSampledByContext_.capacity(); }

 private:
  // addSample, given the entry of the sample's context when it was found
  // by the key the sample came with; returns the entry of its context, or
  // nullptr when the sample was dropped.
  ContextEntry* addSample(const metrics::MetricSample& sample, double timestamp, int64_t bucketStart,
                          ContextEntry* known);
  // Makes the bucket starting at `bucketStart` the current one, under a
  // new tag.
  void selectBucket(int64_t bucketStart);
  // A tag no entry's sampler was recorded under since the entries last
  // forgot theirs.
  uint32_t newBucketTag();
  // Gives every sampler whose value an entry holds its value back.
  void endRuns();
  // Takes the closed buckets out (zero-filled), with their contexts.
  ClosedBuckets takeClosedBuckets(int64_t cutoffTime);
  metrics::SketchSeriesList flushSketches(int64_t cutoffTime);
  void countersSampleZeroValue(int64_t bucketStart, metrics::ContextMetrics& samplers,
                               std::unordered_set<ckey::ContextKey>& expired);
  int64_t expirySetting(const char* key) const;

  int64_t interval_;
  const config::Config* cfg_;
  timestampContextResolver contextResolver_;
  // Ordered by bucket start, so merged series get their points in time order.
  std::map<int64_t, metrics::ContextMetrics> metricsByTimestamp_;
  // The bucket the last sample went to (samples mostly share one), or
  // null; forgotten whenever buckets are removed. An entry's sampler is in
  // it while the entry's samplerTag is lastBucketTag_; a new tag is drawn
  // whenever another bucket is selected and at every flush.
  int64_t lastBucketStart_ = 0;
  metrics::ContextMetrics* lastBucket_ = nullptr;
  uint32_t lastBucketTag_ = 0;
  // The counter contexts still zero-filled (the time of their last sample
  // is in their ContextEntry).
  struct CounterStamp {
    bool tracked = false;
    explicit operator bool() const { return tracked; }
  };
  ckey::KeyMap<CounterStamp> counterLastSampledByContext_;
  int64_t lastCutOffTime_ = 0;
  sketchMap sketchMap_;
  std::atomic<int64_t> contextCount_{0};
  std::function<void(int64_t)> contextCountSink_;
  size_t contextLimit_;
  // Samples refused since the last flush.
  int64_t droppedSinceFlush_ = 0;
  std::function<void(int64_t)> contextDropSink_;
};

}  // namespace kelvane::aggregator
