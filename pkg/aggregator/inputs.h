// The aggregator's input queues, for those who fill them: the check
// senders and the statsd workers' batchers. A producer keeps the queues
// (a shared_ptr from BufferedAggregator::inputs()) and sends on them
// directly, with no call through the aggregator per record.
//
//   std::shared_ptr<aggregator::AggregatorInputs> in = agg->inputs();
//   metrics::MetricSampleBatch batch = agg->GetMetricSamplePool().GetBatch();
//   ...
//   in->send(in->bufferedMetricIn, std::move(batch));  // waits while full
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "pkg/aggregator/sender.h"
#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/metrics/service_check.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/select.h"

namespace kelvane::aggregator {

// Samples in one batch of the metric-sample pool.
inline constexpr size_t kMetricSamplePoolBatchSize = 32;

// The input queues, shared by the aggregator and every sender made from it
// (a sender that outlives the aggregator still holds valid queues).
struct AggregatorInputs {
  explicit AggregatorInputs(size_t capacity, util::Clock* clock);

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
  // Sends every value of `values` in order as send does (moving them out),
  // but those that fit at once go in under one lock and wake the receiver
  // once: a burst costs the aggregator's loop one wake-up, not one per
  // value. Returns how many were dropped.
  template <class T>
  size_t sendAll(util::Chan<T>& ch, std::span<T> values);
};

template <class T>
bool AggregatorInputs::send(util::Chan<T>& ch, T value) {
  // Room at once, the common case: no select with the stop signal (a
  // value that does not fit stays in `value`).
  if (ch.TrySendAll(std::span<T>(&value, 1)) == 1) return true;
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

template <class T>
size_t AggregatorInputs::sendAll(util::Chan<T>& ch, std::span<T> values) {
  size_t dropped = 0;
  size_t done = 0;
  while (done < values.size()) {
    done += ch.TrySendAll(values.subspan(done));
    if (done == values.size()) break;
    // Full: this one waits for room (or is dropped once stopped).
    if (!send(ch, std::move(values[done]))) ++dropped;
    ++done;
  }
  return dropped;
}

}  // namespace kelvane::aggregator
