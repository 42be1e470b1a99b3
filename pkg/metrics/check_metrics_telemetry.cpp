#include "pkg/metrics/check_metrics_telemetry.h"

#include <atomic>

namespace kelvane::metrics {

namespace {

enum Slot { kSum = 0, kTrue = 1, kFalse = 2 };

struct State {
  std::atomic<int64_t> created[3] = {};
  std::atomic<int64_t> expired[3] = {};
  std::atomic<int64_t> removed[3] = {};
  std::atomic<int64_t> total[3] = {};
  std::atomic<int64_t> active[3] = {};
  std::atomic<int64_t> waiting[3] = {};
};

State& St() {
  static State s;
  return s;
}

void Add(std::atomic<int64_t>* c, Slot slot, int64_t n) {
  if (n != 0) c[slot].fetch_add(n, std::memory_order_relaxed);
}

void SetAll(std::atomic<int64_t>* g, int64_t t, int64_t f) {
  g[kTrue].store(t, std::memory_order_relaxed);
  g[kFalse].store(f, std::memory_order_relaxed);
  g[kSum].store(t + f, std::memory_order_relaxed);
}

}  // namespace

CheckMetricsTelemetry::CheckMetricsTelemetry() = default;

CheckMetricsTelemetry& CheckMetricsTlm() {
  static CheckMetricsTelemetry t;
  return t;
}

void CheckMetricsTelemetry::Created(bool stateful) {
  Add(St().created, kSum, 1);
  Add(St().created, stateful ? kTrue : kFalse, 1);
}

void CheckMetricsTelemetry::Expired(int64_t stateful, int64_t stateless) {
  Add(St().expired, kSum, stateful + stateless);
  Add(St().expired, kTrue, stateful);
  Add(St().expired, kFalse, stateless);
  Add(St().removed, kSum, stateless);
  Add(St().removed, kFalse, stateless);
}

void CheckMetricsTelemetry::RemovedStateful(int64_t n) {
  Add(St().removed, kSum, n);
  Add(St().removed, kTrue, n);
}

void CheckMetricsTelemetry::SetGauges(int64_t stateful, int64_t statefulWaiting, int64_t stateless,
                                      int64_t statelessWaiting) {
  SetAll(St().total, stateful, stateless);
  SetAll(St().waiting, statefulWaiting, statelessWaiting);
  SetAll(St().active, stateful - statefulWaiting, stateless - statelessWaiting);
}

CheckMetricsTelemetry::Counts CheckMetricsTelemetry::Snapshot() const {
  Counts c;
  for (int i = 0; i < 3; i++) {
    c.created[i] = St().created[i].load(std::memory_order_relaxed);
    c.expired[i] = St().expired[i].load(std::memory_order_relaxed);
    c.removed[i] = St().removed[i].load(std::memory_order_relaxed);
    c.total[i] = St().total[i].load(std::memory_order_relaxed);
    c.active[i] = St().active[i].load(std::memory_order_relaxed);
    c.waiting[i] = St().waiting[i].load(std::memory_order_relaxed);
  }
  return c;
}

}  // namespace kelvane::metrics
