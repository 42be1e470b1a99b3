// The telemetry of the check samplers' contexts (subsystem
// "check_metrics", tag "stateful" with the values "true", "false" and
// "sum"): gauges total_metrics, active_metrics and waiting_metrics, and
// counters created_total, expired_total and removed_total.
//
// The instruments are created once per process, on first use. The same
// figures are kept here as plain numbers, read by Snapshot.
#pragma once

#include <cstdint>

namespace kelvane::metrics {

class CheckMetricsTelemetry {
 public:
  // A copy of the counts, indexed [sum, true, false].
  struct Counts {
    int64_t created[3] = {};
    int64_t expired[3] = {};
    int64_t removed[3] = {};
    int64_t total[3] = {};
    int64_t active[3] = {};
    int64_t waiting[3] = {};
  };

  // One sampler created.
  void Created(bool stateful);
  // Contexts expired: `stateful` wait for their timeout, `stateless` are
  // removed at once.
  void Expired(int64_t stateful, int64_t stateless);
  // Waiting stateful samplers removed at their deadline.
  void RemovedStateful(int64_t n);
  // The gauges, from the counts of every check's samplers.
  void SetGauges(int64_t stateful, int64_t statefulWaiting, int64_t stateless, int64_t statelessWaiting);

  Counts Snapshot() const;

 private:
  friend CheckMetricsTelemetry& CheckMetricsTlm();
  CheckMetricsTelemetry();
};

// The process-wide instance.
CheckMetricsTelemetry& CheckMetricsTlm();

}  // namespace kelvane::metrics
