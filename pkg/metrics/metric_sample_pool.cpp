#include "pkg/metrics/metric_sample_pool.h"

#include <mutex>

#include "pkg/telemetry/telemetry.h"

namespace kelvane::metrics {

namespace {

struct PoolTelemetry {
  std::shared_ptr<telemetry::Gauge> get, put, usage;
};

// Created once per process; a name already taken leaves a no-op gauge.
const PoolTelemetry& Tlm() {
  static const PoolTelemetry t = [] {
    PoolTelemetry p;
    p.get = telemetry::NewGauge("zepstatsd", "metric_sample_pool_get", {},
                                "Amount of sample gotten from the metric sample pool")
                .value_or(telemetry::NoOpGauge());
    p.put = telemetry::NewGauge("zepstatsd", "metric_sample_pool_put", {},
                                "Amount of sample put in the metric sample pool")
                .value_or(telemetry::NoOpGauge());
    p.usage = telemetry::NewGauge("zepstatsd", "metric_sample_pool", {}, "Usage of the metric sample pool in zepstatsd")
                  .value_or(telemetry::NoOpGauge());
    return p;
  }();
  return t;
}

}  // namespace

struct MetricSamplePool::Impl {
  size_t batch_size = 0;
  bool tlm_enabled = false;
  std::mutex mu;
  std::vector<MetricSampleBatch> idle;
};

MetricSamplePool NewMetricSamplePool(size_t batch_size, bool tlm_enabled) {
  MetricSamplePool p;
  p.impl_ = std::make_shared<MetricSamplePool::Impl>();
  p.impl_->batch_size = batch_size;
  p.impl_->tlm_enabled = tlm_enabled;
  if (tlm_enabled) Tlm();
  return p;
}

MetricSampleBatch MetricSamplePool::GetBatch() const {
  if (!impl_) return {};
  if (impl_->tlm_enabled) {
    Tlm().get->Inc();
    Tlm().usage->Inc();
  }
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->idle.empty()) {
      MetricSampleBatch b = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      return b;
    }
  }
  return MetricSampleBatch(impl_->batch_size);
}

void MetricSamplePool::PutBatch(MetricSampleBatch batch) const {
  if (!impl_) return;
  if (impl_->tlm_enabled) {
    Tlm().put->Inc();
    Tlm().usage->Dec();
  }
  // A batch of another size would hand the next taker the wrong length.
  batch.resize(impl_->batch_size);
  // The taker overwrites the values, but a computed key or tag hashes left
  // over would be taken for the new sample's: drop them (the list keeps
  // its storage).
  for (MetricSample& s : batch) {
    s.ContextKey.reset();
    s.TagHashes.clear();
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->idle.size() < kMaxIdle) impl_->idle.push_back(std::move(batch));
}

size_t MetricSamplePool::Idle() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

}  // namespace kelvane::metrics
