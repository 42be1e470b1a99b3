/*
 * Keeps each figure in two places: a relaxed atomic that Snapshot reads back, and a telemetry
 * instrument under the tag value of the same slot. Counters go through Add and accumulate; gauges
 * go through SetAll and are overwritten. Atomics and instruments are process-wide statics, so the
 * class object holds no data of its own and the counts carry on across checks.
 */
#include "pkg/metrics/check_metrics_telemetry.h"

#include <atomic>
#include <memory>
#include <string_view>

#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"

namespace kelvane::metrics {

namespace {

// Indexes the State arrays and kSlotValue alike. Snapshot copies by plain index into Counts, whose
// order is fixed as [sum, true, false], so all three must change together.
enum Slot { kSum = 0, kTrue = 1, kFalse = 2 };
constexpr std::string_view kSlotValue[3] = {"sum", "true", "false"};

// A failed registration is logged and costs only the exported figure: callers still get an
// instrument to call, and the atomics in State go on counting.
template <class T>
std::shared_ptr<T> OrNoOp(std::expected<std::shared_ptr<T>, util::Error> made, std::shared_ptr<T> fallback) {
  if (made) return *made;
  log::Errorf("check_metrics telemetry: %s", made.error());
  return fallback;
}

// The registered instruments, created once per process.
struct Instruments {
  std::shared_ptr<telemetry::Gauge> total = OrNoOp(
      telemetry::NewGauge("check_metrics", "total_metrics", {"stateful"}, "Gauge of all check metrics"),
      telemetry::NoOpGauge());
  std::shared_ptr<telemetry::Gauge> active =
      OrNoOp(telemetry::NewGauge("check_metrics", "active_metrics", {"stateful"},
                                 "Gauge of non-expired check metrics (total - waiting)"),
             telemetry::NoOpGauge());
  std::shared_ptr<telemetry::Gauge> waiting =
      OrNoOp(telemetry::NewGauge("check_metrics", "waiting_metrics", {"stateful"},
                                 "Gauge of expired check metrics waiting for timeout"),
             telemetry::NoOpGauge());
  std::shared_ptr<telemetry::Counter> created = OrNoOp(
      telemetry::NewCounter("check_metrics", "created_total", {"stateful"}, "Count of new check metrics added"),
      telemetry::NoOpCounter());
  std::shared_ptr<telemetry::Counter> expired = OrNoOp(
      telemetry::NewCounter("check_metrics", "expired_total", {"stateful"}, "Count of expired metrics"),
      telemetry::NoOpCounter());
  std::shared_ptr<telemetry::Counter> removed = OrNoOp(
      telemetry::NewCounter("check_metrics", "removed_total", {"stateful"}, "Count of removed metrics"),
      telemetry::NoOpCounter());
};

// The static is built on the first call, and the language makes that safe when threads race for
// it.
Instruments& Tlm() {
  static Instruments i;
  return i;
}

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

// Touches one slot only, so callers add to kSum themselves. Zero returns before the instrument is
// called.
void Add(std::atomic<int64_t>* c, telemetry::Counter& tlm, Slot slot, int64_t n) {
  if (n == 0) return;
  c[slot].fetch_add(n, std::memory_order_relaxed);
  tlm.Add(static_cast<double>(n), {kSlotValue[slot]});
}

void SetAll(std::atomic<int64_t>* g, telemetry::Gauge& tlm, int64_t t, int64_t f) {
  g[kTrue].store(t, std::memory_order_relaxed);
  g[kFalse].store(f, std::memory_order_relaxed);
  g[kSum].store(t + f, std::memory_order_relaxed);
  tlm.Set(static_cast<double>(t), {kSlotValue[kTrue]});
  tlm.Set(static_cast<double>(f), {kSlotValue[kFalse]});
  tlm.Set(static_cast<double>(t + f), {kSlotValue[kSum]});
}

}  // namespace

CheckMetricsTelemetry::CheckMetricsTelemetry() { Tlm(); }

CheckMetricsTelemetry& CheckMetricsTlm() {
  static CheckMetricsTelemetry t;
  return t;
}

void CheckMetricsTelemetry::Created(bool stateful) {
  Add(St().created, *Tlm().created, kSum, 1);
  Add(St().created, *Tlm().created, stateful ? kTrue : kFalse, 1);
}

// Stateless contexts are removed as they expire, so they count in both counters; stateful ones
// reach "removed" later, through RemovedStateful. Expired(2, 1) adds [3, 2, 1] to expired and [1,
// 0, 1] to removed.
void CheckMetricsTelemetry::Expired(int64_t stateful, int64_t stateless) {
  Add(St().expired, *Tlm().expired, kSum, stateful + stateless);
  Add(St().expired, *Tlm().expired, kTrue, stateful);
  Add(St().expired, *Tlm().expired, kFalse, stateless);
  Add(St().removed, *Tlm().removed, kSum, stateless);
  Add(St().removed, *Tlm().removed, kFalse, stateless);
}

void CheckMetricsTelemetry::RemovedStateful(int64_t n) {
  Add(St().removed, *Tlm().removed, kSum, n);
  Add(St().removed, *Tlm().removed, kTrue, n);
}

void CheckMetricsTelemetry::SetGauges(int64_t stateful, int64_t statefulWaiting, int64_t stateless,
                                      int64_t statelessWaiting) {
  SetAll(St().total, *Tlm().total, stateful, stateless);
  SetAll(St().waiting, *Tlm().waiting, statefulWaiting, statelessWaiting);
  // Active is derived, so each waiting count must be part of its total. SetGauges(2, 1, 2, 0)
  // gives total [4, 2, 2], waiting [1, 1, 0] and active [3, 1, 2].
  SetAll(St().active, *Tlm().active, stateful - statefulWaiting, stateless - statelessWaiting);
}

// Each load stands alone: figures read while another thread updates them may come from different
// moments.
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
