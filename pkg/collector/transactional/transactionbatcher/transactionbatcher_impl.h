// The transactional batcher's implementation, for its package and tests:
// the submission records of its queue, the batch builder (which its task
// alone touches, so nothing guards it) and the batcher itself.
//
//   TransactionBatchBuilder b(3);
//   b.StartTransaction("cpu", "tx1");
//   b.AddComponent("cpu", "tx1", instance, c1);
//   auto flushed = b.AddComponent("cpu", "tx1", instance, c2);   // the third element: a flush
//
//   transactionalBatcher batcher({.hostname = "h", .maxCapacity = 3, .manager = m, .forwarder = f});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "pkg/collector/transactional/intake_payload.h"
#include "pkg/collector/transactional/payload_transaction.h"
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"
#include "pkg/metrics/event_payload.h"
#include "pkg/util/chan.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::transactional::transactionbatcher {

// ---- Submission records --------------------------------------------------------------

struct SubmitComponent {
  check::ID CheckID;
  std::string TransactionID;
  topology::Instance Instance;
  topology::Component Component;
};
struct SubmitRelation {
  check::ID CheckID;
  std::string TransactionID;
  topology::Instance Instance;
  topology::Relation Relation;
};
struct SubmitStartSnapshot {
  check::ID CheckID;
  std::string TransactionID;
  topology::Instance Instance;
};
struct SubmitStopSnapshot {
  check::ID CheckID;
  std::string TransactionID;
  topology::Instance Instance;
};
struct SubmitDelete {
  check::ID CheckID;
  std::string TransactionID;
  topology::Instance Instance;
  std::string DeleteID;
};
struct SubmitHealthCheckData {
  check::ID CheckID;
  std::string TransactionID;
  healthdata::Stream Stream;
  healthdata::CheckData Data;
};
struct SubmitHealthStartSnapshot {
  check::ID CheckID;
  std::string TransactionID;
  healthdata::Stream Stream;
  int64_t IntervalSeconds = 0;
  int64_t ExpirySeconds = 0;
};
struct SubmitHealthStopSnapshot {
  check::ID CheckID;
  std::string TransactionID;
  healthdata::Stream Stream;
};
struct SubmitRawMetricsData {
  check::ID CheckID;
  std::string TransactionID;
  telemetry::RawMetrics RawMetric;
};
struct SubmitEvent {
  check::ID CheckID;
  std::string TransactionID;
  metrics::Event Event;
};
struct StartTransaction {
  check::ID CheckID;
  std::string TransactionID;
};
struct SubmitCompleteTransaction {
  check::ID CheckID;
  std::string TransactionID;
};
struct SubmitClearState {
  check::ID CheckID;
};
struct SubmitShutdown {};

using Submission =
    std::variant<SubmitComponent, SubmitRelation, SubmitStartSnapshot, SubmitStopSnapshot, SubmitDelete,
                 SubmitHealthCheckData, SubmitHealthStartSnapshot, SubmitHealthStopSnapshot, SubmitRawMetricsData,
                 SubmitEvent, StartTransaction, SubmitCompleteTransaction, SubmitClearState, SubmitShutdown>;

// ---- The builder -----------------------------------------------------------------------------

struct BatchTransaction {
  std::string TransactionID;
  bool CompletedTransaction = false;
};

// What the batcher holds for one check.
struct TransactionCheckInstanceBatchState {
  BatchTransaction Transaction;
  // Absent until the check's first topology submission.
  std::optional<topology::Topology> Topology;
  // Absent until the first raw metric.
  std::optional<telemetry::Metrics> Metrics;
  // Keyed by the stream's JSON text.
  std::map<std::string, healthdata::Health> Health;
  // Absent until the first event.
  std::optional<metrics::IntakeEvents> Events;

  // For diagnostics; {"error": ...} when it cannot be written.
  std::string JSONString() const;
};

// Check ID -> what is held for it.
using TransactionCheckInstanceBatchStates = std::map<check::ID, TransactionCheckInstanceBatchState>;

// Collects the submissions of every check. Each operation returns the
// states to send when it causes a flush, which hands over everything held
// and starts again from nothing.
class TransactionBatchBuilder {
 public:
  explicit TransactionBatchBuilder(int64_t maxCapacity) : maxCapacity_(maxCapacity) {}

  using Flushed = std::optional<TransactionCheckInstanceBatchStates>;

  // Counted: creates the check's state.
  Flushed StartTransaction(const check::ID& checkID, const std::string& transactionID);
  Flushed AddComponent(const check::ID& checkID, const std::string& transactionID, const topology::Instance& instance,
                       topology::Component component);
  Flushed AddRelation(const check::ID& checkID, const std::string& transactionID, const topology::Instance& instance,
                      topology::Relation relation);
  // Not counted.
  Flushed TopologyStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                                const topology::Instance& instance);
  Flushed TopologyStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                               const topology::Instance& instance);
  Flushed Delete(const check::ID& checkID, const std::string& transactionID, const topology::Instance& instance,
                 std::string deleteID);
  Flushed AddHealthCheckData(const check::ID& checkID, const std::string& transactionID,
                             const healthdata::Stream& stream, healthdata::CheckData data);
  // Not counted.
  Flushed HealthStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                              const healthdata::Stream& stream, int64_t intervalSeconds, int64_t expirySeconds);
  Flushed HealthStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                             const healthdata::Stream& stream);
  Flushed AddRawMetricsData(const check::ID& checkID, const std::string& transactionID,
                            telemetry::RawMetrics rawMetric);
  Flushed AddEvent(const check::ID& checkID, const std::string& transactionID, metrics::Event event);
  // Flushes everything, with the transaction marked complete; nothing at
  // all when the check holds data of another transaction.
  Flushed MarkTransactionComplete(const check::ID& checkID, const std::string& transactionID);
  // Drops the check's state; the count stays.
  Flushed ClearState(const check::ID& checkID);
  Flushed Flush();

  int64_t ElementCount() const { return elementCount_; }
  const TransactionCheckInstanceBatchStates& States() const { return states_; }

 private:
  TransactionCheckInstanceBatchState& State(const check::ID& checkID, const std::string& transactionID);
  topology::Topology& Topology(const check::ID& checkID, const std::string& transactionID,
                               const topology::Instance& instance);
  healthdata::Health& Health(const check::ID& checkID, const std::string& transactionID,
                             const healthdata::Stream& stream);
  // Counts one element; the flush when the count reaches the capacity.
  Flushed Counted();

  TransactionCheckInstanceBatchStates states_;
  int64_t elementCount_ = 0;
  int64_t maxCapacity_;
};

// ---- The batcher ---------------------------------------------------------------------------------

class transactionalBatcher final : public TransactionalBatcher {
 public:
  // Starts the task.
  explicit transactionalBatcher(Options options);
  ~transactionalBatcher() override;
  transactionalBatcher(const transactionalBatcher&) = delete;
  transactionalBatcher& operator=(const transactionalBatcher&) = delete;

  void StartTransaction(const check::ID& checkID, const std::string& transactionID) override;
  void Stop() override;
  void SubmitClearState(const check::ID& checkID) override;
  void SubmitCompleteTransaction(const check::ID& checkID, const std::string& transactionID) override;
  void SubmitComponent(const check::ID& checkID, const std::string& transactionID, topology::Instance instance,
                       topology::Component component) override;
  void SubmitDelete(const check::ID& checkID, const std::string& transactionID, topology::Instance instance,
                    std::string deleteID) override;
  void SubmitEvent(const check::ID& checkID, const std::string& transactionID, metrics::Event event) override;
  void SubmitHealthCheckData(const check::ID& checkID, const std::string& transactionID, healthdata::Stream stream,
                             healthdata::CheckData data) override;
  void SubmitHealthStartSnapshot(const check::ID& checkID, const std::string& transactionID, healthdata::Stream stream,
                                 int64_t intervalSeconds, int64_t expirySeconds) override;
  void SubmitHealthStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                                healthdata::Stream stream) override;
  void SubmitRawMetricsData(const check::ID& checkID, const std::string& transactionID,
                            telemetry::RawMetrics rawMetric) override;
  void SubmitRelation(const check::ID& checkID, const std::string& transactionID, topology::Instance instance,
                      topology::Relation relation) override;
  void SubmitStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                           topology::Instance instance) override;
  void SubmitStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                          topology::Instance instance) override;

  const std::string& Hostname() const { return hostname_; }
  // Given at creation; not written to payloads.
  const std::string& AgentName() const { return agentName_; }
  // Submissions refused because they could not be encoded.
  int64_t RefusedSubmissions() const { return refused_.load(); }

  // Runs once, when Stop is first called. Set before the batcher is shared.
  void SetOnStop(std::function<void()> fn) { onStop_ = std::move(fn); }
  // Submissions the task has applied (each with its flush, if any).
  int64_t AppliedForTest() const { return applied_.load(); }

  // The flush step: encodes the states as one payload, commits an action
  // per transaction and hands the payload to the forwarder.
  void SubmitState(TransactionCheckInstanceBatchStates states);
  // The payload of the states (their data moved into it).
  IntakePayload mapStateToPayload(TransactionCheckInstanceBatchStates& states) const;

 private:
  void Put(Submission s);
  void Run();
  TransactionBatchBuilder::Flushed Apply(Submission& s);
  void Refuse(const std::string& what, const check::ID& checkID, const std::string& reason);
  std::shared_ptr<transactionmanager::TransactionManager> Manager() const;
  std::shared_ptr<transactionforwarder::TransactionalForwarder> Forwarder() const;

  const std::string hostname_;
  const std::string agentName_;
  const int64_t maxCapacity_;
  std::shared_ptr<transactionmanager::TransactionManager> manager_;
  std::shared_ptr<transactionforwarder::TransactionalForwarder> forwarder_;
  const config::Config* cfg_;
  util::Chan<Submission> input_;
  // Closed by Stop: submissions return at once from then on.
  util::Chan<util::Signal> stopping_;
  // Closed when the task has ended.
  util::Chan<util::Signal> ended_;
  // The task's own.
  TransactionBatchBuilder builder_;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> applied_{0};
  std::function<void()> onStop_;
  // The task starts with the first submission: none runs while no check
  // uses this component.
  void EnsureTask() EXCLUDES(joinMu_);
  bool TaskStarted() EXCLUDES(joinMu_) {
    util::MutexLock lock(joinMu_);
    return task_.joinable();
  }
  util::Mutex joinMu_;
  std::thread task_ GUARDED_BY(joinMu_);
};

// Whether every number in the record is finite, so it can be encoded.
bool FiniteNumbers(const topology::Data& data);
// Why the event cannot be encoded (a data value that is not one JSON
// text), or no error.
util::Error EventEncodingError(const metrics::Event& event);

}  // namespace kelvane::collector::transactional::transactionbatcher
