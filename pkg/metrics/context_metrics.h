// The samplers of a set of metric contexts, keyed by context key.
//
// ContextMetrics serves the time sampler (one per 10-second bucket);
// CheckMetrics serves a check sampler and adds the expiry of contexts that
// stopped reporting: stateless samplers go at once, stateful ones (Rate,
// MonotonicCount, Historate) wait for a timeout so that a context that
// reports again resumes from its kept state.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/aggregator/ckey/key_map.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/samplers.h"
#include "pkg/metrics/series.h"
#include "pkg/util/error.h"

namespace kelvane::metrics {

// Counts created samplers in the telemetry counter "created_total" of the
// subsystem "check_metrics", under "sum" and "true" or "false" of its tag
// "stateful".
class AddSampleTelemetry {
 public:
  void Inc(bool stateful);
};

// The result of flushing a set of samplers: the series, and the errors
// (other than NoSerieError) by context key.
struct ContextMetricsFlush {
  std::vector<Serie> series;
  std::map<ckey::ContextKey, util::Error> errors;
};

class ContextMetrics {
 public:
  // `forCheck`: the samplers of a check, whose contexts last from run to
  // run: gauges are held in their table slots (no sampler of their own on
  // the heap, so Find does not give them, but for a gauge given a value a
  // slot does not hold: see SamplerSlot), and the table fills to 7/8.
  explicit ContextMetrics(bool forCheck = false)
      : metrics_(forCheck ? ckey::kLastingKeysLoadEighths : 4), gaugesInPlace_(forCheck) {}

  // Creates the sampler of `key` on its first sample (by the sample's
  // Mtype; `interval` in seconds for Counter and histograms) and folds the
  // sample into it. Errors: "sample with value '%v'" for a value that is
  // infinite or not a number, "unknown sample metric type: %v" for
  // Distribution and unknown types (logged too); neither creates a sampler.
  util::Error AddSample(ckey::ContextKey key, const MetricSample& sample, double timestamp, int64_t interval,
                        AddSampleTelemetry* telemetry);

  // Flushes every sampler at `timestamp`; the series carry their key.
  ContextMetricsFlush Flush(double timestamp);
  // The same, appending the series to `series` and the errors to `errors`.
  void FlushInto(double timestamp, std::vector<Serie>& series, std::map<ckey::ContextKey, util::Error>& errors);

  size_t size() const { return metrics_.size(); }
  bool empty() const { return metrics_.empty(); }
  bool Contains(ckey::ContextKey key) const { return metrics_.find(key) != nullptr; }
  // The sampler of `key` on the heap; null when there is none, or when it
  // is a gauge held in place.
  Metric* Find(ckey::ContextKey key) const;
  // The slot of `key`; null when it has no sampler.
  const SamplerSlot* Slot(ckey::ContextKey key) const { return metrics_.find(key); }
  // Asks ahead for the table slot of `key`; PrefetchSampler then for its
  // sampler (reading the slot: call it once the slot has had time to come).
  void Prefetch(ckey::ContextKey key) const { metrics_.prefetch(key); }
  void PrefetchSampler(ckey::ContextKey key) const {
    if (const auto* m = metrics_.find(key)) m->prefetch();
  }
  void Erase(ckey::ContextKey key) { metrics_.erase(key); }
  // Calls fn(key, const SamplerSlot&) for every sampler.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    metrics_.forEach([&](ckey::ContextKey key, const SamplerSlot& m) { fn(key, m); });
  }

 private:
  ckey::KeyMap<SamplerSlot> metrics_;
  bool gaugesInPlace_;
};

class CheckMetrics {
 public:
  // The samplers of a check (see ContextMetrics); `statefulTimeout` in
  // seconds.
  CheckMetrics(bool expireMetrics, double statefulTimeout)
      : expireMetrics_(expireMetrics), statefulTimeout_(statefulTimeout), metrics_(true) {}

  // Cancels a pending deadline of `key`, then adds the sample.
  util::Error AddSample(ckey::ContextKey key, const MetricSample& sample, double timestamp, int64_t interval,
                        AddSampleTelemetry* telemetry);
  ContextMetricsFlush Flush(double timestamp) { return metrics_.Flush(timestamp); }
  void FlushInto(double timestamp, std::vector<Serie>& series, std::map<ckey::ContextKey, util::Error>& errors) {
    metrics_.FlushInto(timestamp, series, errors);
  }

  // The contexts of `keys` stopped reporting at `timestamp`: stateless
  // samplers are removed, stateful ones wait until timestamp +
  // statefulTimeout. Nothing happens when expiry is off.
  void Expire(std::span<const ckey::ContextKey> keys, double timestamp);
  // Removes the waiting samplers whose deadline is below `timestamp`.
  void RemoveExpired(double timestamp);

  const ContextMetrics& metrics() const { return metrics_; }
  const std::unordered_map<ckey::ContextKey, double>& deadlines() const { return deadlines_; }
  bool expireMetrics() const { return expireMetrics_; }
  double statefulTimeout() const { return statefulTimeout_; }

 private:
  bool expireMetrics_;
  double statefulTimeout_;
  ContextMetrics metrics_;
  std::unordered_map<ckey::ContextKey, double> deadlines_;
};

// Counts the samplers of every check (stateful or not, waiting or not)
// and publishes the counts in the gauges of the subsystem "check_metrics".
class CheckMetricsTelemetryAccumulator {
 public:
  void VisitCheckMetrics(const CheckMetrics& cm);
  void Flush();

  int64_t stateful() const { return stateful_; }
  int64_t statefulWaiting() const { return statefulWaiting_; }
  int64_t stateless() const { return stateless_; }
  int64_t statelessWaiting() const { return statelessWaiting_; }

 private:
  int64_t stateful_ = 0;
  int64_t statefulWaiting_ = 0;
  int64_t stateless_ = 0;
  int64_t statelessWaiting_ = 0;
};

}  // namespace kelvane::metrics
