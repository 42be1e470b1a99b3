// A pool of sample batches shared by the statsd workers (which take
// batches) and the aggregator (which puts them back). Safe for concurrent
// use.
//
//   auto pool = metrics::NewMetricSamplePool(32, utils::IsEnabled(cfg));
//   metrics::MetricSampleBatch batch = pool.GetBatch();   // 32 samples
//   ...
//   pool.PutBatch(std::move(batch));
//
// A default-constructed pool is absent: GetBatch gives an empty batch and
// PutBatch drops what it gets, neither touching telemetry.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "pkg/metrics/metric_sample.h"

namespace kelvane::metrics {

using MetricSampleBatch = std::vector<MetricSample>;

class MetricSamplePool {
 public:
  MetricSamplePool() = default;

  // A batch of the pool's batch size; a fresh one of zeroed samples when
  // the pool holds none. Samples of a reused batch are not cleared: the
  // taker overwrites them.
  MetricSampleBatch GetBatch() const;
  void PutBatch(MetricSampleBatch batch) const;

  bool Absent() const { return !impl_; }
  // Batches held for reuse.
  size_t Idle() const;
  // Frees the idle batches beyond `keep` (with the strings their samples
  // kept from a burst); returns how many were freed.
  size_t TrimIdle(size_t keep) const;

  // At most this many idle batches are kept; more are freed.
  static constexpr size_t kMaxIdle = 1024;

 private:
  friend MetricSamplePool NewMetricSamplePool(size_t batch_size, bool tlm_enabled);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Readies samples that were read for their next use: a taker overwrites
// the values, but a computed key, tag hashes or a description's owner left
// over would be taken for the new sample's. A compact sample set none of
// its record's fields past the first cache line (they are as this left
// them), so the rest of a compact record is not touched.
void ResetForReuse(std::span<MetricSample> samples);

// With `tlm_enabled` (the telemetry switch), taking and returning batches
// updates the gauges zepstatsd__metric_sample_pool_get,
// zepstatsd__metric_sample_pool_put and zepstatsd__metric_sample_pool.
MetricSamplePool NewMetricSamplePool(size_t batch_size, bool tlm_enabled);

}  // namespace kelvane::metrics
