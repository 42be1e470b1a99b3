// The aggregator's input queues, for those who fill them: the check
// senders and the statsd workers' batchers. A producer keeps the queues
// (a shared_ptr from BufferedAggregator::inputs()) and sends on them
// directly, with no call through the aggregator per record.
//
//   std::shared_ptr<aggregator::AggregatorInputs> in = agg->inputs();
//   metrics::MetricSampleBatch batch = agg->GetMetricSamplePool().GetBatch();
//   ...
//   in->send(in->bufferedMetricIn, std::move(batch));  // waits while full
//   in->sendEventQuietly(std::move(event));            // a check's event
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "pkg/aggregator/sender.h"
#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/metrics/service_check.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"
#include "pkg/util/select.h"
#include "pkg/util/thread_annotations.h"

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

  // The events of check senders (their service checks travel as events
  // too) join a list that the aggregator takes in one pass, instead of
  // waking it once each: the first event into an empty list signals
  // `eventsArrived`, and the aggregator takes the list at once when its
  // last pass is kEventsPassPeriod old, else when that period is over; in
  // any case on its next wake-up for anything else and before the events
  // are flushed. A check's events keep their order. The list holds as many
  // as `eventIn` (a sender waits while it is full, as on a full queue);
  // without room there (a capacity of 0) they go through `eventIn`.
  // False when the event was dropped (the aggregator has stopped).
  bool sendEventQuietly(metrics::Event event);
  // The waiting events, oldest first; the list is left empty.
  metrics::Events takeWaitingEvents();
  bool eventsWaiting() const { return hasWaitingEvents_.load(std::memory_order_acquire); }
  // Signalled when an event joins an empty list.
  util::Chan<util::Signal> eventsArrived{1};

  // Closes `stopped`; senders waiting for room then give up.
  void markStopped();

 private:
  const size_t capacity_;
  util::Mutex waitingMu_;
  util::CondVar roomForEvents_;
  metrics::Events waitingEvents_ GUARDED_BY(waitingMu_);
  std::atomic<bool> hasWaitingEvents_{false};
};

// The longest a check's event waits for the aggregator's pass once the
// aggregator has seen it arrive.
inline constexpr std::chrono::milliseconds kEventsPassPeriod{100};

template <class T>
bool AggregatorInputs::send(util::Chan<T>& ch, T value) {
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

}  // namespace kelvane::aggregator
