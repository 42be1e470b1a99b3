// The topology batcher: collects, per check, the topology, health and raw
// metrics that checks submit outside transactions, and sends what it holds
// as one topology intake payload through the serializer's
// SendJSONToV1Intake ("/intake/").
//
//   batcher::InitBatcher(serializer, hostname, "agent", config::GetMaxCapacity());   // at agent start
//   auto b = batcher::GetBatcher();
//   b->SubmitStartSnapshot(checkID, instance);
//   b->SubmitComponent(checkID, instance, std::move(component));
//   b->SubmitStopSnapshot(checkID, instance);   // flushes
//   b->SubmitComplete(checkID);                  // flushes when the check holds data
//
// One task owns the batch; every operation hands its submission over to
// that task (a queue without capacity), so the caller waits until the task
// takes it, and also while the task builds and hands over a flush. There is
// no timer: the batcher flushes when it holds `batcher_capacity` elements
// (components, relations, deletions, health data and raw metrics of all
// checks together; snapshot markers and completions do not count), at once
// on a topology or health stop snapshot, and when a check that holds data
// completes a run.
//
// Elements that could not be written into a payload (a raw metric whose
// value is NaN or infinite, a component, relation or health datum holding
// such a number) are refused at submission with a warning and counted, so
// that they never cost the other checks their data. After Shutdown every
// operation returns at once and drops its submission.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/collector/check/check.h"
#include "pkg/health/health.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/topology/topology.h"
#include "pkg/util/error.h"

namespace kelvane::serializer {
class AgentV1Serializer;
}  // namespace kelvane::serializer

namespace kelvane::batcher {

namespace check = collector::check;

class Batcher {
 public:
  virtual ~Batcher() = default;

  // Ends the batcher task without a flush: data held is dropped.
  virtual void Shutdown() = 0;
  // A run of the check has ended: flushes when the check holds data.
  virtual void SubmitComplete(check::ID checkID) = 0;
  virtual void SubmitComponent(check::ID checkID, topology::Instance instance, topology::Component component) = 0;
  // An external ID to delete.
  virtual void SubmitDelete(check::ID checkID, topology::Instance instance, std::string topologyElementID) = 0;
  // Ignored.
  virtual void SubmitError(check::ID checkID, util::Error err) = 0;
  virtual void SubmitHealthCheckData(check::ID checkID, healthdata::Stream stream, healthdata::CheckData data) = 0;
  virtual void SubmitHealthStartSnapshot(check::ID checkID, healthdata::Stream stream, int64_t intervalSeconds,
                                         int64_t expirySeconds) = 0;
  // Flushes.
  virtual void SubmitHealthStopSnapshot(check::ID checkID, healthdata::Stream stream) = 0;
  // A metric without a host name gets the batcher's host name.
  virtual void SubmitRawMetricsData(check::ID checkID, telemetry::RawMetrics rawMetric) = 0;
  virtual void SubmitRelation(check::ID checkID, topology::Instance instance, topology::Relation relation) = 0;
  virtual void SubmitStartSnapshot(check::ID checkID, topology::Instance instance) = 0;
  // Flushes.
  virtual void SubmitStopSnapshot(check::ID checkID, topology::Instance instance) = 0;
};

// Creates, starts and publishes the process-wide batcher; later calls do
// nothing. `serializer` receives the payloads and must outlive the
// batcher's work (the agent stops its checks before the serializer goes).
// `hostname` is written as "internalHostname" and given to raw metrics
// without a host; `agentName` is kept but never sent. The agent passes
// "agent" and config::GetMaxCapacity().
void InitBatcher(serializer::AgentV1Serializer* serializer, std::string hostname, std::string agentName,
                 int64_t maxCapacity);
// The process-wide batcher, or null before InitBatcher.
std::shared_ptr<Batcher> GetBatcher();

}  // namespace kelvane::batcher
