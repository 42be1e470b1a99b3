/*
 * Gathers what checks submit into one state per check and hands all states out together as a
 * batch. The adding methods find or create the state through State, Topology or Health, change it,
 * and report through Counted, which flushes once the element count reaches the capacity. The
 * start-snapshot calls skip the count, and completing a transaction flushes whatever the count is.
 * A returned batch has already left the builder, so the caller must take it or its data is lost.
 * No method takes a lock, so one thread at a time may drive a builder.
 */
#include <cstdio>

#include "pkg/collector/transactional/transactionbatcher/transactionbatcher_impl.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::transactional::transactionbatcher {

// Streams the state through a JSON writer. Topology, Metrics and Events are optional and print as
// null when absent, while Health is a plain map and prints as {} when empty.
std::string TransactionCheckInstanceBatchState::JSONString() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("Transaction")
      .BeginObject()
      .Key("TransactionID")
      .String(Transaction.TransactionID)
      .Key("CompletedTransaction")
      .Bool(Transaction.CompletedTransaction)
      .EndObject();
  w.Key("Topology");
  if (Topology) {
    Topology->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("Metrics");
  if (Metrics) {
    w.BeginArray();
    // Metrics appear in their intake form, an array such as ["m",7,1.5,{"type":"raw"}], not as an
    // object with named fields.
    for (const auto& m : Metrics->Values) WriteIntakeMetric(w, m.ConvertToIntakeMetric());
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Health").BeginObject();
  for (const auto& [key, h] : Health) {
    w.Key(key);
    h.WriteJson(w);
  }
  w.EndObject();
  w.Key("Events");
  if (Events) {
    w.BeginArray();
    for (const auto& e : Events->events) e.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  // The writer is asked for errors once, at the end. On failure the partial text is thrown away
  // and the result is an object with the single key "error".
  if (util::Error err = w.Finish()) {
    const std::string message = err.message();
    std::fprintf(stdout, "%s\n", message.c_str());
    std::fflush(stdout);
    return util::Sprintf("{\"error\": \"%s\"}", message);
  }
  return out;
}

// The transaction ID matters only when the state is created; a check that already has a state
// keeps its first ID, so data passed with tx2 joins tx1. The reference points into states_, so use
// it before Flush or ClearState.
TransactionCheckInstanceBatchState& TransactionBatchBuilder::State(const check::ID& checkID,
                                                                   const std::string& transactionID) {
  auto it = states_.find(checkID);
  if (it == states_.end()) {
    it = states_.emplace(checkID, TransactionCheckInstanceBatchState{.Transaction = {transactionID, false}}).first;
  }
  return it->second;
}

// Creates the check's state as well when there is none, so the first component of a check builds
// both levels in one call.
topology::Topology& TransactionBatchBuilder::Topology(const check::ID& checkID, const std::string& transactionID,
                                                      const topology::Instance& instance) {
  auto& state = State(checkID, transactionID);
  // Later submissions use the first topology, whatever instance they name.
  if (!state.Topology) state.Topology = topology::Topology{.Instance = instance};
  return *state.Topology;
}

// A check can hold several health streams at once, keyed by the stream's text, whereas it has a
// single topology.
healthdata::Health& TransactionBatchBuilder::Health(const check::ID& checkID, const std::string& transactionID,
                                                    const healthdata::Stream& stream) {
  auto& state = State(checkID, transactionID);
  std::string key = stream.String();
  auto it = state.Health.find(key);
  if (it == state.Health.end()) it = state.Health.emplace(std::move(key), healthdata::Health{.Stream = stream}).first;
  return it->second;
}

// Call this after the element is stored, so that the one reaching the capacity leaves with the
// batch. With capacity 2 the first element returns nothing and the second flushes both. A capacity
// of 0 or less flushes on each counted element.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::Counted() {
  elementCount_++;
  if (elementCount_ >= maxCapacity_) return Flush();
  return std::nullopt;
}

// Takes the states of all checks, not just the one that caused the flush, because the count is
// shared between them.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::Flush() {
  TransactionCheckInstanceBatchStates out = std::move(states_);
  // A moved-from container has unspecified contents, so it is cleared explicitly before reuse.
  states_.clear();
  elementCount_ = 0;
  return out;
}

// Only makes sure a state exists, so a transaction without data still shows up in the next batch.
// It counts as an element.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::StartTransaction(const check::ID& checkID,
                                                                           const std::string& transactionID) {
  State(checkID, transactionID);
  return Counted();
}

TransactionBatchBuilder::Flushed TransactionBatchBuilder::AddComponent(const check::ID& checkID,
                                                                       const std::string& transactionID,
                                                                       const topology::Instance& instance,
                                                                       topology::Component component) {
  Topology(checkID, transactionID, instance).Components.push_back(std::move(component));
  return Counted();
}

TransactionBatchBuilder::Flushed TransactionBatchBuilder::AddRelation(const check::ID& checkID,
                                                                      const std::string& transactionID,
                                                                      const topology::Instance& instance,
                                                                      topology::Relation relation) {
  Topology(checkID, transactionID, instance).Relations.push_back(std::move(relation));
  return Counted();
}

// Not counted, so it cannot cause a flush; the flag waits for the elements that follow.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::TopologyStartSnapshot(const check::ID& checkID,
                                                                                const std::string& transactionID,
                                                                                const topology::Instance& instance) {
  Topology(checkID, transactionID, instance).StartSnapshot = true;
  return std::nullopt;
}

// Counted, unlike the start: with capacity 100 and 99 elements held, the stop flag is the
// hundredth and leaves in that batch.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::TopologyStopSnapshot(const check::ID& checkID,
                                                                               const std::string& transactionID,
                                                                               const topology::Instance& instance) {
  Topology(checkID, transactionID, instance).StopSnapshot = true;
  return Counted();
}

// Records the ID only; a component with the same ID added earlier stays in the batch.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::Delete(const check::ID& checkID,
                                                                 const std::string& transactionID,
                                                                 const topology::Instance& instance,
                                                                 std::string deleteID) {
  Topology(checkID, transactionID, instance).DeleteIDs.push_back(std::move(deleteID));
  return Counted();
}

TransactionBatchBuilder::Flushed TransactionBatchBuilder::AddHealthCheckData(const check::ID& checkID,
                                                                             const std::string& transactionID,
                                                                             const healthdata::Stream& stream,
                                                                             healthdata::CheckData data) {
  Health(checkID, transactionID, stream).CheckStates.push_back(std::move(data));
  return Counted();
}

// Overwrites earlier start metadata of the stream but keeps its check states and its stop
// snapshot.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::HealthStartSnapshot(const check::ID& checkID,
                                                                              const std::string& transactionID,
                                                                              const healthdata::Stream& stream,
                                                                              int64_t intervalSeconds,
                                                                              int64_t expirySeconds) {
  Health(checkID, transactionID, stream).StartSnapshot =
      healthdata::StartSnapshotMetadata{.RepeatIntervalS = intervalSeconds, .ExpiryIntervalS = expirySeconds};
  return std::nullopt;
}

TransactionBatchBuilder::Flushed TransactionBatchBuilder::HealthStopSnapshot(const check::ID& checkID,
                                                                             const std::string& transactionID,
                                                                             const healthdata::Stream& stream) {
  Health(checkID, transactionID, stream).StopSnapshot = healthdata::StopSnapshotMetadata{};
  return Counted();
}

TransactionBatchBuilder::Flushed TransactionBatchBuilder::AddRawMetricsData(const check::ID& checkID,
                                                                            const std::string& transactionID,
                                                                            telemetry::RawMetrics rawMetric) {
  auto& state = State(checkID, transactionID);
  // Created on the first metric, so a check without metrics keeps null rather than an empty list.
  if (!state.Metrics) state.Metrics.emplace();
  state.Metrics->Values.push_back(std::move(rawMetric));
  return Counted();
}

TransactionBatchBuilder::Flushed TransactionBatchBuilder::AddEvent(const check::ID& checkID,
                                                                   const std::string& transactionID,
                                                                   metrics::Event event) {
  auto& state = State(checkID, transactionID);
  if (!state.Events) state.Events.emplace();
  state.Events->events.push_back(std::move(event));
  return Counted();
}

// Flushes at once. A check without a state gets an empty one, so the completion still travels.
// Other checks' states go along with their own flags unchanged.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::MarkTransactionComplete(const check::ID& checkID,
                                                                                  const std::string& transactionID) {
  auto it = states_.find(checkID);
  // Must come before State, which ignores the ID of an existing state: with tx0 held, completing
  // tx1 would otherwise mark tx0 complete.
  if (it != states_.end() && it->second.Transaction.TransactionID != transactionID) return std::nullopt;
  State(checkID, transactionID).Transaction.CompletedTransaction = true;
  return Flush();
}

// Drops the check's state whatever its transaction, and does nothing for an unknown check. The
// element count stays as it was.
TransactionBatchBuilder::Flushed TransactionBatchBuilder::ClearState(const check::ID& checkID) {
  states_.erase(checkID);
  return std::nullopt;
}

}  // namespace kelvane::collector::transactional::transactionbatcher
