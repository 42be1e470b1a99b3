// The topology batcher behind batcher.h: the batch state, the builder that
// decides when to flush, the intake payload and the batcher task. For the
// package, its tests and benchmarks.
//
//   batcher::BatchBuilder b(/*maxCapacity=*/3);
//   if (auto flushed = b.AddComponent("check", instance, component)) {
//     std::string payload = batcher::BuildIntakePayload(*flushed, "host").value();
//   }
//
//   batcher::AsynchronousBatcher a(&serializer, "host", "agent", 10000, config);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "pkg/batcher/batcher.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config
namespace kelvane::util {
class JsonWriter;
}  // namespace kelvane::util

namespace kelvane::batcher {

// What one check submitted since the last flush.
struct CheckInstanceBatchState {
  // Created by the check's first topology submission, with that
  // submission's instance and empty lists; later instances are not kept.
  std::optional<topology::Topology> Topology;
  // Created empty by the first raw metric; in submission order.
  std::optional<std::vector<telemetry::RawMetrics>> Metrics;
  // One entry per stream, keyed by the stream's JSON text.
  std::map<std::string, healthdata::Health> Health;
};

// Check ID -> its batch. Ordered by ID, so payloads list checks in a
// stable order.
using CheckInstanceBatchStates = std::map<check::ID, CheckInstanceBatchState>;

// The batch state and the flush rules; used by the batcher task only.
// Each operation returns the flushed states when it flushes.
class BatchBuilder {
 public:
  using Flushed = std::optional<CheckInstanceBatchStates>;

  explicit BatchBuilder(int64_t maxCapacity) : maxCapacity_(maxCapacity) {}

  Flushed AddComponent(const check::ID& checkID, const topology::Instance& instance, topology::Component component);
  Flushed AddRelation(const check::ID& checkID, const topology::Instance& instance, topology::Relation relation);
  Flushed Delete(const check::ID& checkID, const topology::Instance& instance, std::string deleteID);
  // Never flushes.
  void TopologyStartSnapshot(const check::ID& checkID, const topology::Instance& instance);
  // Flushes unless DisabledForceFlush was called.
  Flushed TopologyStopSnapshot(const check::ID& checkID, const topology::Instance& instance);
  Flushed AddHealthCheckData(const check::ID& checkID, const healthdata::Stream& stream, healthdata::CheckData data);
  // Never flushes.
  void HealthStartSnapshot(const check::ID& checkID, const healthdata::Stream& stream, int64_t repeatIntervalSeconds,
                           int64_t expirySeconds);
  // Keeps the start marker; flushes unless DisabledForceFlush was called.
  Flushed HealthStopSnapshot(const check::ID& checkID, const healthdata::Stream& stream);
  Flushed AddRawMetricsData(const check::ID& checkID, telemetry::RawMetrics rawMetric);
  // Flushes when the check has submitted anything since the last flush.
  Flushed FlushIfDataProduced(const check::ID& checkID);
  CheckInstanceBatchStates Flush();
  // Stop snapshots no longer flush (the agent never calls it).
  void DisabledForceFlush() { noForceFlush_ = true; }

  int64_t elementCount() const { return elementCount_; }

 private:
  CheckInstanceBatchState& stateOf(const check::ID& checkID);
  topology::Topology& topologyOf(const check::ID& checkID, const topology::Instance& instance);
  healthdata::Health& healthOf(const check::ID& checkID, const healthdata::Stream& stream);
  // Counts one stored element and flushes at capacity.
  Flushed countAndMaybeFlush();
  Flushed forceFlush();

  CheckInstanceBatchStates states_;
  int64_t elementCount_ = 0;
  int64_t maxCapacity_;
  bool noForceFlush_ = false;
};

// The topology intake payload of flushed states: one JSON object with the
// members "health", "internalHostname", "metrics" and "topologies" (in that,
// ascending, order). Fails only when a value cannot be written as JSON.
[[nodiscard]] std::expected<std::string, util::Error> BuildIntakePayload(const CheckInstanceBatchStates& states,
                                                                         std::string_view hostname);

// Writes one raw metric as its intake entry:
// [name, timestamp, value, {"hostname":..., "tags":[...], "type":"raw"}]
// with an empty host name and empty tags left out.
void WriteRawMetricEntry(util::JsonWriter& w, const telemetry::RawMetrics& m);

// True when the value is, or holds, a NaN or an infinite number.
bool HoldsNonFinite(const common::Value& v);
bool HoldsNonFinite(const topology::Data& d);

// Submission records, one per operation, carried to the batcher task.
struct SubmitComponentRecord {
  check::ID checkID;
  topology::Instance instance;
  topology::Component component;
};
struct SubmitRelationRecord {
  check::ID checkID;
  topology::Instance instance;
  topology::Relation relation;
};
struct SubmitStartSnapshotRecord {
  check::ID checkID;
  topology::Instance instance;
};
struct SubmitStopSnapshotRecord {
  check::ID checkID;
  topology::Instance instance;
};
struct SubmitDeleteRecord {
  check::ID checkID;
  topology::Instance instance;
  std::string deleteID;
};
struct SubmitHealthCheckDataRecord {
  check::ID checkID;
  healthdata::Stream stream;
  healthdata::CheckData data;
};
struct SubmitHealthStartSnapshotRecord {
  check::ID checkID;
  healthdata::Stream stream;
  int64_t intervalSeconds = 0;
  int64_t expirySeconds = 0;
};
struct SubmitHealthStopSnapshotRecord {
  check::ID checkID;
  healthdata::Stream stream;
};
struct SubmitRawMetricsDataRecord {
  check::ID checkID;
  telemetry::RawMetrics rawMetric;
};
struct SubmitCompleteRecord {
  check::ID checkID;
};

using Submission =
    std::variant<SubmitComponentRecord, SubmitRelationRecord, SubmitStartSnapshotRecord, SubmitStopSnapshotRecord,
                 SubmitDeleteRecord, SubmitHealthCheckDataRecord, SubmitHealthStartSnapshotRecord,
                 SubmitHealthStopSnapshotRecord, SubmitRawMetricsDataRecord, SubmitCompleteRecord>;

// What the batcher counted since it started.
struct BatcherStats {
  int64_t refusedRawMetrics = 0;  // raw metrics whose value is NaN or infinite
  int64_t refusedElements = 0;    // components, relations, health data holding such a number
  int64_t payloads = 0;           // payloads handed to the serializer
  int64_t sendErrors = 0;         // of which the serializer refused
};

class AsynchronousBatcher final : public Batcher {
 public:
  // Starts the batcher task. `serializer` and `cfg` (read for
  // `log_payloads` at each flush) outlive the batcher.
  AsynchronousBatcher(serializer::AgentV1Serializer* serializer, std::string hostname, std::string agentName,
                      int64_t maxCapacity, const config::Config& cfg);
  // Shutdown.
  ~AsynchronousBatcher() override;

  // Also waits for the task to end.
  void Shutdown() override;
  void SubmitComplete(check::ID checkID) override;
  void SubmitComponent(check::ID checkID, topology::Instance instance, topology::Component component) override;
  void SubmitDelete(check::ID checkID, topology::Instance instance, std::string topologyElementID) override;
  void SubmitError(check::ID checkID, util::Error err) override;
  void SubmitHealthCheckData(check::ID checkID, healthdata::Stream stream, healthdata::CheckData data) override;
  void SubmitHealthStartSnapshot(check::ID checkID, healthdata::Stream stream, int64_t intervalSeconds,
                                 int64_t expirySeconds) override;
  void SubmitHealthStopSnapshot(check::ID checkID, healthdata::Stream stream) override;
  void SubmitRawMetricsData(check::ID checkID, telemetry::RawMetrics rawMetric) override;
  void SubmitRelation(check::ID checkID, topology::Instance instance, topology::Relation relation) override;
  void SubmitStartSnapshot(check::ID checkID, topology::Instance instance) override;
  void SubmitStopSnapshot(check::ID checkID, topology::Instance instance) override;

  BatcherStats Stats() const;
  // Returns once the task has taken every earlier submission.
  void SyncForTest();
  const std::string& hostname() const { return hostname_; }
  const std::string& agentName() const { return agentName_; }

 private:
  void run();
  void handle(Submission submission);
  void markPending(const check::ID& checkID);
  void sendState(const CheckInstanceBatchStates& states);
  void logPayload(const CheckInstanceBatchStates& states) const;

  serializer::AgentV1Serializer* const serializer_;
  const std::string hostname_;
  const std::string agentName_;
  const config::Config& cfg_;
  BatchBuilder builder_;  // the task's only
  util::Chan<Submission> input_{0};
  std::atomic<int64_t> refusedRawMetrics_ = 0;
  std::atomic<int64_t> refusedElements_ = 0;
  std::atomic<int64_t> payloads_ = 0;
  std::atomic<int64_t> sendErrors_ = 0;
  std::once_flag joinOnce_;
  std::thread task_;
  // Checks that submitted something since their last completion.
  util::Mutex pendingMu_;
  std::unordered_set<check::ID> pending_ GUARDED_BY(pendingMu_);
};

// Makes GetBatcher return `b`; null forgets the process-wide batcher (shut
// down when nothing else holds it), so that InitBatcher creates a new one.
void SetBatcherForTest(std::shared_ptr<Batcher> b);

}  // namespace kelvane::batcher
