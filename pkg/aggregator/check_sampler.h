// The check sampler: collects one check's samples and histogram buckets
// during a run and, at each commit, turns them into series and sketch
// series that wait until the aggregator's next flush (made when the next
// sample or the flush comes, see commit). Contexts that stop
// reporting expire after a number of commits.
//
//   CheckSampler cs(2, true, std::chrono::hours(25));
//   cs.addSample(sample);
//   cs.commit(now_seconds);
//   auto [series, sketches] = cs.flush();
//
// Not safe for concurrent use: the aggregator calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/aggregator/context_resolver.h"
#include "pkg/aggregator/sketch_map.h"
#include "pkg/metrics/context_metrics.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/series.h"
#include "pkg/util/duration.h"

namespace kelvane::aggregator {

// The series a flush appends to the samplers' (the recurrent ones and the
// agent's own), at most.
inline constexpr size_t kFlushAppendRoom = 32;

class CheckSampler {
 public:
  // `expirationCount`: commits without samples after which a context is
  // expired; `expireMetrics`: whether samplers of expired contexts are
  // dropped; `statefulTimeout`: how long a stateful sampler of an expired
  // context is kept.
  CheckSampler(int64_t expirationCount, bool expireMetrics, util::Duration statefulTimeout);

  void addSample(const metrics::MetricSample& sample);
  // The same; the sample's texts are read only for a context seen for the
  // first time (the series share their context's).
  void addSample(metrics::MetricSample&& sample) { addSample(static_cast<const metrics::MetricSample&>(sample)); }
  // The same for a sample whose tags are sorted and de-duplicated (as the
  // aggregator's loop hands them over).
  void addSortedSample(metrics::MetricSample&& sample) { addSample(static_cast<const metrics::MetricSample&>(sample)); }
  void addBucket(const metrics::HistogramBucket& bucket);
  // Commits the run at `timestamp` (seconds). The commit's series are
  // made at the first of the next sample, bucket, commit or flush, from
  // what the samplers held at the commit: a run's series (a cluster's
  // state: hundreds of thousands) then wait in the samplers, not in a list
  // of their own, for the aggregator's flush.
  void commit(double timestamp);
  // The series and sketch series committed since the last flush.
  std::pair<metrics::Series, metrics::SketchSeriesList> flush();
  // Does the work of the last commit if it is not done yet (the next
  // sample, bucket, commit or flush does it too): the contexts and
  // samplers are then as that commit left them.
  void Settle() {
    if (pendingCommit_) commitNow(*std::exchange(pendingCommit_, std::nullopt));
  }

  // The contexts and samplers; as the last commit left them once settled.
  const countBasedContextResolver& contextResolver() const { return contextResolver_; }
  const metrics::CheckMetrics& metrics() const { return metrics_; }

 private:
  void commitNow(double timestamp);
  void commitSeries(double timestamp);
  void commitSketches(double timestamp);

  std::optional<double> pendingCommit_;

  metrics::Series series_;
  // Series in the list at the last flush: the room the next list takes.
  size_t lastFlushCount_ = 0;
  metrics::SketchSeriesList sketches_;
  countBasedContextResolver contextResolver_;
  metrics::CheckMetrics metrics_;
  sketchMap sketchMap_;
  std::unordered_map<ckey::ContextKey, int64_t> lastBucketValue_;
  metrics::AddSampleTelemetry telemetry_;
};

std::unique_ptr<CheckSampler> newCheckSampler(int64_t expirationCount, bool expireMetrics,
                                              util::Duration statefulTimeout);

}  // namespace kelvane::aggregator
