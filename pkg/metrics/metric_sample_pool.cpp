#include "pkg/metrics/metric_sample_pool.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "pkg/telemetry/telemetry.h"

namespace kelvane::metrics {

namespace {

struct PoolTelemetry {
  std::shared_ptr<telemetry::Gauge> get, put, usage;
};

// Created once per process; a name already taken leaves a no-op gauge.
const PoolTelemetry& PoolTlm() {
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

// A small number for the calling thread, the same for its whole life.
uint32_t ThreadSlot() {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

// Idle batches are kept apart by the thread that last took them, and a
// taker gets one of its own first: a batch's samples and their strings are
// then written again by the core that wrote them last, whose cache most
// likely still holds them, rather than pulled over from another core.
struct MetricSamplePool::Impl {
  static constexpr uint32_t kLanes = 16;
  size_t batchSize = 0;
  bool tlmEnabled = false;
  std::mutex mu;
  std::vector<MetricSampleBatch> idle[kLanes];
  size_t idleCount = 0;
  // The lane of every batch handed out, by the address of its samples.
  std::unordered_map<const MetricSample*, uint32_t> lanes;
};

void ResetForReuse(std::span<MetricSample> samples) {
  // Only a batch's first record holds the owner of its descriptions; the
  // lists keep their storage.
  if (!samples.empty()) samples.front().DescOwner.reset();
  for (MetricSample& s : samples) {
    s.ContextKey.reset();
    if (s.Desc != nullptr) {
      s.Desc = nullptr;
      continue;
    }
    s.tagHashes.clear();
    s.DescOwner.reset();
  }
}

MetricSamplePool NewMetricSamplePool(size_t batch_size, bool tlm_enabled) {
  MetricSamplePool p;
  p.impl_ = std::make_shared<MetricSamplePool::Impl>();
  p.impl_->batchSize = batch_size;
  p.impl_->tlmEnabled = tlm_enabled;
  if (tlm_enabled) PoolTlm();
  return p;
}

MetricSampleBatch MetricSamplePool::GetBatch() const {
  if (!impl_) return {};
  if (impl_->tlmEnabled) {
    PoolTlm().get->Inc();
    PoolTlm().usage->Inc();
  }
  const uint32_t lane = ThreadSlot() % Impl::kLanes;
  std::lock_guard lock(impl_->mu);
  MetricSampleBatch b;
  if (impl_->idleCount > 0) {
    // Its own lane first, then the others in turn.
    for (uint32_t k = 0; k < Impl::kLanes; ++k) {
      auto& idle = impl_->idle[(lane + k) % Impl::kLanes];
      if (idle.empty()) continue;
      b = std::move(idle.back());
      idle.pop_back();
      --impl_->idleCount;
      break;
    }
  } else {
    b = MetricSampleBatch(impl_->batchSize);
  }
  // Batches that never come back leave their entries: start afresh
  // rather than let them pile up.
  if (impl_->lanes.size() >= 4 * kMaxIdle) impl_->lanes.clear();
  impl_->lanes[b.data()] = lane;
  return b;
}

void MetricSamplePool::PutBatch(MetricSampleBatch batch) const {
  if (!impl_) return;
  if (impl_->tlmEnabled) {
    PoolTlm().put->Inc();
    PoolTlm().usage->Dec();
  }
  ResetForReuse(batch);
  std::lock_guard lock(impl_->mu);
  uint32_t lane = 0;
  if (auto it = impl_->lanes.find(batch.data()); it != impl_->lanes.end()) {
    lane = it->second;
    impl_->lanes.erase(it);
  }
  if (impl_->idleCount >= kMaxIdle) return;
  // A batch of another size would hand the next taker the wrong length.
  batch.resize(impl_->batchSize);
  impl_->idle[lane].push_back(std::move(batch));
  ++impl_->idleCount;
}

size_t MetricSamplePool::Idle() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->idleCount;
}

size_t MetricSamplePool::TrimIdle(size_t keep) const {
  if (!impl_) return 0;
  std::vector<MetricSampleBatch> unused;
  {
    std::lock_guard lock(impl_->mu);
    // From every lane in turn, so that the batches kept are spread as the
    // takers left them.
    for (uint32_t k = 0; impl_->idleCount > keep; k = (k + 1) % Impl::kLanes) {
      auto& idle = impl_->idle[k];
      if (idle.empty()) continue;
      unused.push_back(std::move(idle.back()));
      idle.pop_back();
      --impl_->idleCount;
    }
    for (auto& idle : impl_->idle) {
      if (idle.empty()) idle.shrink_to_fit();
    }
  }
  return unused.size();  // freed here, outside the lock
}

}  // namespace kelvane::metrics
