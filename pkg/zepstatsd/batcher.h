// The sample batcher: one per statsd worker. Samples are copied into
// pooled batches of 32 and handed to the aggregator one batch at a time;
// events and service checks are gathered into lists. A batch waits only
// for the end of the packet list that produced it (the worker calls flush).
// A batcher made from a running aggregator hands its samples over by
// adding them itself (BufferedAggregator::AddStatsdSamples), in batches of
// kDirectBatch it reuses: the aggregator's loop does not wake for them.
//
//   batcher b(aggregator.inputs(), aggregator.GetMetricSamplePool());
//   b.appendSample(sample);     // sends a full batch first when needed
//   b.flush();                  // end of the packet list: send everything
//
// A send waits while the aggregator's queue is full; once the aggregator
// has stopped a send that would wait is dropped and counted by the
// aggregator (droppedAfterStop), never silently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/metrics/service_check.h"

namespace kelvane::aggregator {
struct AggregatorInputs;
class BufferedAggregator;
struct ContextHint;
}  // namespace kelvane::aggregator

namespace kelvane::telemetry {
class SimpleHistogram;
}  // namespace kelvane::telemetry

namespace kelvane::zepstatsd {

class batcher {
 public:
  explicit batcher(aggregator::BufferedAggregator& agg);
  // Queues every batch on `inputs`.
  batcher(std::shared_ptr<aggregator::AggregatorInputs> inputs, metrics::MetricSamplePool pool);

  // Copies the sample into the batch (reusing the slot's strings).
  void appendSample(const metrics::MetricSample& sample);
  // Moves the sample into the batch by swapping it with the slot: `sample`
  // is left holding the slot's old content, whose strings its owner reuses.
  void appendSampleSwap(metrics::MetricSample& sample);
  // Appends a compact sample of `desc` (see metrics::MetricSample::Desc)
  // with this value; `rawValue` counts for sets only. `owner` keeps desc
  // alive: the batch takes one reference to it (a batch of samples pointing
  // into another owner is set aside first, partly filled).
  void appendCompact(const metrics::MetricSample& desc, const std::shared_ptr<const void>& owner, double value,
                     std::string_view rawValue) {
    appendCompact(CompactOf(desc), owner, value, rawValue);
  }
  // What a compact sample copies from its description.
  struct Compact {
    const metrics::MetricSample* desc = nullptr;
    std::optional<uint64_t> contextKey;
    double sampleRate = 1;
    double timestamp = 0;
    metrics::MetricType mtype = metrics::MetricType::Gauge;
    bool flushFirstValue = false;
    // Where the worker keeps the entry of the description's context
    // (used only when the aggregator takes the sample directly), or nullptr.
    aggregator::ContextHint* hint = nullptr;
  };
  static Compact CompactOf(const metrics::MetricSample& desc) {
    return Compact{&desc, desc.ContextKey, desc.SampleRate, desc.Timestamp, desc.Mtype, desc.FlushFirstValue, nullptr};
  }
  // The same, given those fields (as the description has them).
  void appendCompact(const Compact& c, const std::shared_ptr<const void>& owner, double value,
                     std::string_view rawValue);
  // Drops the hints of the samples not handed over yet (the worker is
  // about to move what they point to).
  void forgetHints() {
    for (size_t i = 0; i < samplesCount_ && i < hints_.size(); ++i) hints_[i] = nullptr;
  }
  void appendEvent(metrics::Event event);
  void appendServiceCheck(metrics::ServiceCheck serviceCheck);
  // Sends the full batches set aside and the filled part of the current one.
  void flushSamples();
  // Sends everything gathered.
  void flush();

  size_t samplesCount() const { return samplesCount_; }

  // Full batches are set aside and sent this many at a time (or at the
  // next flush): the aggregator's loop then wakes once for a burst rather
  // than once per batch, and the senders meet on its queue less often.
  static constexpr size_t kBurst = 64;
  // Samples added to the aggregator at once when it takes them directly.
  static constexpr size_t kDirectBatch = 256;

 private:
  void setAsideFullBatch();
  // Moves the filled part of the current batch to ready_, with its owner.
  void setAsideBatch();
  void sendReady();

  // Adds the filled part of the current batch to the aggregator, which
  // keeps nothing of it; false when it did not take it (it is then queued).
  bool addDirectly();
  // Observes the time since `start` of a hand-over of samples.
  void observeMetricsSince(std::chrono::steady_clock::time_point start);

  metrics::MetricSampleBatch samples_;
  // With direct_, the hint of each sample of samples_ (nullptr for none).
  std::vector<aggregator::ContextHint*> hints_;
  std::vector<metrics::MetricSampleBatch> ready_;
  size_t samplesCount_ = 0;
  // What the current batch's compact samples point into.
  std::shared_ptr<const void> batchOwner_;
  metrics::Events events_;
  metrics::ServiceChecks serviceChecks_;
  std::shared_ptr<aggregator::AggregatorInputs> inputs_;
  metrics::MetricSamplePool metricSamplePool_;
  // The aggregator that may take the samples directly, or nullptr.
  aggregator::BufferedAggregator* direct_ = nullptr;
  std::shared_ptr<telemetry::SimpleHistogram> metricsLatency_;
  uint32_t metricsLatencyVersion_ = 0;
};

// Creates the "channel_latency" histogram (tag message_type) with `buckets`
// (none: 100, 250, 500, 1000, 10000). Until then observations are
// discarded. Only the first call counts.
void initChannelLatency(const std::optional<std::vector<double>>& buckets);

}  // namespace kelvane::zepstatsd
