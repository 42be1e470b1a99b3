/*
 * Turns submissions from many caller threads into JSON payloads built on one thread. A Submit call
 * checks its element, marks the check in pending_ and sends a record through input_; run receives
 * it and handle passes it to the BatchBuilder. When the builder gives back a flushed map,
 * sendState writes it with BuildIntakePayload and passes the text to the serializer. The builder
 * has no lock because the task alone touches it, while pending_ and the process-wide pointer each
 * have a mutex and the counters are atomic. Shutdown closes the queue and then joins the task.
 */
#include "pkg/batcher/batcher.h"

#include <cmath>
#include <mutex>
#include <type_traits>

#include "pkg/batcher/batcher_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::batcher {
namespace {

// Merges several lambdas into one callable by inheriting from each and exposing every call
// operator, so that std::visit picks the lambda by the record's type. An alternative of Submission
// that no lambda accepts is a compile error in handle.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The default text form of a raw metric entry, as the payload log prints it.
std::string RawMetricEntryText(const telemetry::RawMetrics& m) {
  // Tags are joined by single spaces inside brackets: "a" and "b" give "[a b]", no tags give "[]".
  // Unlike the payload entry, this text keeps its place for an empty host name or tag list.
  std::string tags = "[";
  for (size_t i = 0; i < m.Tags.size(); ++i) {
    if (i > 0) tags += ' ';
    tags += m.Tags[i];
  }
  tags += ']';
  return util::Sprintf("[%s %d %v {%s %s raw}]", m.Name, m.Timestamp, m.Value, m.HostName, tags);
}

// What an element usually takes in a payload.
constexpr size_t kPayloadBytesPerElement = 320;

// Guards the pointer that ProcessBatcher returns by reference. The reference itself carries no
// lock, so a caller holds this mutex for as long as it reads or replaces the pointer.
std::mutex processMu;
std::shared_ptr<Batcher>& ProcessBatcher() {
  static std::shared_ptr<Batcher> batcher;
  return batcher;
}

}  // namespace

// ---- Refusal of what cannot be written ------------------------------------------------

bool HoldsNonFinite(const common::Value& v) {
  // Get yields null for a type the value does not hold, so each test falls through to the next. A
  // value that is no double, list or map ends at the final false, as do an empty list and an empty
  // map.
  if (const double* d = v.Get<double>()) return !std::isfinite(*d);
  if (const auto* list = v.Get<common::ValueList>()) {
    for (const auto& e : *list) {
      // Recurses to any depth and stops at the first hit: a list holding 1 and a map whose only
      // entry is NaN gives true.
      if (HoldsNonFinite(e)) return true;
    }
  }
  if (const auto* map = v.Get<common::ValueMap>()) {
    for (const auto& [k, e] : *map) {
      if (HoldsNonFinite(e)) return true;
    }
  }
  return false;
}

bool HoldsNonFinite(const topology::Data& d) {
  // Data without entries (a null map) holds no number and is accepted.
  if (const common::ValueMap* m = d.Entries()) {
    for (const auto& [k, e] : *m) {
      if (HoldsNonFinite(e)) return true;
    }
  }
  return false;
}

// ---- BatchBuilder --------------------------------------------------------------------

CheckInstanceBatchState& BatchBuilder::stateOf(const check::ID& checkID) {
  // The entry is created on first use, whatever the submission is. Its mere presence is what
  // FlushIfDataProduced tests, so use this only when something is about to be stored, not to look
  // a check up.
  auto it = states_.find(checkID);
  if (it == states_.end()) it = states_.emplace(checkID, CheckInstanceBatchState{}).first;
  return it->second;
}

topology::Topology& BatchBuilder::topologyOf(const check::ID& checkID, const topology::Instance& instance) {
  CheckInstanceBatchState& state = stateOf(checkID);
  // The instance counts only when the topology is created. If a check submits under instance A and
  // then B within one batch, both elements land in the topology of A; after a flush the next
  // submission sets the instance anew.
  if (!state.Topology) state.Topology = topology::Topology{.Instance = instance};
  return *state.Topology;
}

healthdata::Health& BatchBuilder::healthOf(const check::ID& checkID, const healthdata::Stream& stream) {
  CheckInstanceBatchState& state = stateOf(checkID);
  // Streams are told apart by this text alone: two stream objects with the same text share one
  // Health entry, with its check states and both snapshot markers.
  std::string key = stream.String();
  auto it = state.Health.find(key);
  if (it == state.Health.end()) it = state.Health.emplace(std::move(key), healthdata::Health{.Stream = stream}).first;
  return it->second;
}

// Runs after the element is stored, so the element that reaches the limit leaves with the flush.
// With a capacity of 3, the third element returns all three and the count starts again at 0; with
// a capacity of 1 or less, each element flushes by itself.
BatchBuilder::Flushed BatchBuilder::countAndMaybeFlush() {
  elementCount_++;
  if (elementCount_ >= maxCapacity_) return Flush();
  return std::nullopt;
}

BatchBuilder::Flushed BatchBuilder::forceFlush() {
  // With forced flushes off, the stop marker stays in the batch and leaves with the next flush, by
  // capacity or by completion.
  if (noForceFlush_) return std::nullopt;
  return Flush();
}

BatchBuilder::Flushed BatchBuilder::AddComponent(const check::ID& checkID, const topology::Instance& instance,
                                                 topology::Component component) {
  topologyOf(checkID, instance).Components.push_back(std::move(component));
  return countAndMaybeFlush();
}

BatchBuilder::Flushed BatchBuilder::AddRelation(const check::ID& checkID, const topology::Instance& instance,
                                                topology::Relation relation) {
  topologyOf(checkID, instance).Relations.push_back(std::move(relation));
  return countAndMaybeFlush();
}

BatchBuilder::Flushed BatchBuilder::Delete(const check::ID& checkID, const topology::Instance& instance,
                                           std::string deleteID) {
  topologyOf(checkID, instance).DeleteIDs.push_back(std::move(deleteID));
  return countAndMaybeFlush();
}

void BatchBuilder::TopologyStartSnapshot(const check::ID& checkID, const topology::Instance& instance) {
  // The marker is not counted, but it does create the check's entry, so a check that sent only a
  // start marker still flushes when it completes.
  topologyOf(checkID, instance).StartSnapshot = true;
}

BatchBuilder::Flushed BatchBuilder::TopologyStopSnapshot(const check::ID& checkID, const topology::Instance& instance) {
  // The marker is set before the flush so that it travels in the same payload as the elements it
  // closes. The flush takes the data of all checks, not just this one's.
  topologyOf(checkID, instance).StopSnapshot = true;
  return forceFlush();
}

BatchBuilder::Flushed BatchBuilder::AddHealthCheckData(const check::ID& checkID, const healthdata::Stream& stream,
                                                       healthdata::CheckData data) {
  healthOf(checkID, stream).CheckStates.push_back(std::move(data));
  return countAndMaybeFlush();
}

void BatchBuilder::HealthStartSnapshot(const check::ID& checkID, const healthdata::Stream& stream,
                                       int64_t repeatIntervalSeconds, int64_t expirySeconds) {
  // A second start for the same stream before a flush replaces the intervals of the first.
  healthOf(checkID, stream).StartSnapshot =
      healthdata::StartSnapshotMetadata{.RepeatIntervalS = repeatIntervalSeconds, .ExpiryIntervalS = expirySeconds};
}

BatchBuilder::Flushed BatchBuilder::HealthStopSnapshot(const check::ID& checkID, const healthdata::Stream& stream) {
  healthOf(checkID, stream).StopSnapshot = healthdata::StopSnapshotMetadata{};
  return forceFlush();
}

BatchBuilder::Flushed BatchBuilder::AddRawMetricsData(const check::ID& checkID, telemetry::RawMetrics rawMetric) {
  CheckInstanceBatchState& state = stateOf(checkID);
  if (!state.Metrics) state.Metrics.emplace();
  state.Metrics->push_back(std::move(rawMetric));
  return countAndMaybeFlush();
}

BatchBuilder::Flushed BatchBuilder::FlushIfDataProduced(const check::ID& checkID) {
  // Tests this check only, but the flush below empties the whole batch. If A and B both hold data
  // and A completes, B's data goes out too, and B's own completion then finds no entry and flushes
  // nothing.
  if (!states_.contains(checkID)) return std::nullopt;
  return Flush();
}

CheckInstanceBatchStates BatchBuilder::Flush() {
  CheckInstanceBatchStates flushed = std::move(states_);
  // A moved-from map is valid but its content is unspecified, so it is reset explicitly. The count
  // goes back to 0 with it, since both describe the same batch.
  states_ = {};
  elementCount_ = 0;
  return flushed;
}

// ---- The intake payload --------------------------------------------------------------------

void WriteRawMetricEntry(util::JsonWriter& w, const telemetry::RawMetrics& m) {
  // An entry is a positional array, so the order of these writes is the format: name, timestamp,
  // value, then the object with the rest.
  w.BeginArray();
  w.String(m.Name);
  w.Int(m.Timestamp);
  w.Double(m.Value);
  w.BeginObject();
  if (!m.HostName.empty()) w.Key("hostname").String(m.HostName);
  if (!m.Tags.empty()) {
    w.Key("tags").BeginArray();
    for (const auto& t : m.Tags) w.String(t);
    w.EndArray();
  }
  w.Key("type").String("raw");
  w.EndObject();
  w.EndArray();
}

std::expected<std::string, util::Error> BuildIntakePayload(const CheckInstanceBatchStates& states,
                                                           std::string_view hostname) {
  // Room for the usual size of an element up front: growing a payload of
  // megabytes step by step costs more than writing it.
  size_t elements = 0;
  // A health stream counts one for itself besides its check states, because a stream with only
  // markers is still written. Two components, one relation, a stream with three check states and
  // four metrics make 3 + 4 + 4 = 11 elements, so 256 + 11 * 320 = 3776 bytes are reserved. This
  // is only a hint: the string still grows if the text is longer.
  for (const auto& [id, state] : states) {
    if (state.Topology) {
      elements +=
          state.Topology->Components.size() + state.Topology->Relations.size() + state.Topology->DeleteIDs.size();
    }
    for (const auto& [key, health] : state.Health) elements += 1 + health.CheckStates.size();
    if (state.Metrics) elements += state.Metrics->size();
  }
  std::string out;
  out.reserve(256 + elements * kPayloadBytesPerElement);
  util::JsonWriter w(out);
  // The states are walked once per member, because the payload groups by kind and not by check.
  // The three arrays are written even when they are empty.
  w.BeginObject();
  w.Key("health").BeginArray();
  for (const auto& [id, state] : states) {
    for (const auto& [key, health] : state.Health) health.WriteJson(w);
  }
  w.EndArray();
  w.Key("internalHostname").String(hostname);
  w.Key("metrics").BeginArray();
  for (const auto& [id, state] : states) {
    if (!state.Metrics) continue;
    for (const auto& m : *state.Metrics) WriteRawMetricEntry(w, m);
  }
  w.EndArray();
  w.Key("topologies").BeginArray();
  for (const auto& [id, state] : states) {
    if (state.Topology) state.Topology->WriteJson(w);
  }
  w.EndArray();
  w.EndObject();
  // An error here discards the whole text, so one bad value would cost the data of every check in
  // the batch. That is why the Submit methods test numbers beforehand.
  if (util::Error err = w.Finish()) return std::unexpected(std::move(err));
  return out;
}

// ---- AsynchronousBatcher ----------------------------------------------------------------------

AsynchronousBatcher::AsynchronousBatcher(serializer::AgentV1Serializer* serializer, std::string hostname,
                                         std::string agentName, int64_t maxCapacity, const config::Config& cfg)
    : serializer_(serializer),
      hostname_(std::move(hostname)),
      agentName_(std::move(agentName)),
      cfg_(cfg),
      builder_(maxCapacity),
      task_(util::StartThread("batcher", [this] { run(); })) {}

// The task uses the members through this, so it has to end before they are destroyed; destroying a
// std::thread that is still joinable would also terminate the process.
AsynchronousBatcher::~AsynchronousBatcher() { Shutdown(); }

void AsynchronousBatcher::Shutdown() {
  // Closing comes first: the task leaves its loop only when Recv returns nothing, so joining
  // before the close would wait forever.
  input_.Close();
  // Joining a thread twice is an error, so the join runs once. A concurrent second caller waits in
  // call_once until the first join is done, so the task has ended for both when they return.
  std::call_once(joinOnce_, [this] {
    if (task_.joinable()) task_.join();
  });
}

// The body of the task. The thread starts while the object is still being constructed, and
// pendingMu_ and pending_ are declared after task_, so nothing reached from here may use them.
void AsynchronousBatcher::run() {
  while (auto submission = input_.Recv()) handle(std::move(*submission));
}

void AsynchronousBatcher::handle(Submission submission) {
  BatchBuilder& b = builder_;
  // std::visit needs one return type from all the lambdas, so the two start-snapshot ones name it
  // and return an empty result. The records are taken by non-const reference because the
  // submission belongs to this call and its contents can be moved into the batch.
  std::optional<CheckInstanceBatchStates> flushed = std::visit(
      Overloaded{
          [&](SubmitComponentRecord& r) { return b.AddComponent(r.checkID, r.instance, std::move(r.component)); },
          [&](SubmitRelationRecord& r) { return b.AddRelation(r.checkID, r.instance, std::move(r.relation)); },
          [&](SubmitDeleteRecord& r) { return b.Delete(r.checkID, r.instance, std::move(r.deleteID)); },
          [&](SubmitStartSnapshotRecord& r) -> BatchBuilder::Flushed {
            b.TopologyStartSnapshot(r.checkID, r.instance);
            return std::nullopt;
          },
          [&](SubmitStopSnapshotRecord& r) { return b.TopologyStopSnapshot(r.checkID, r.instance); },
          [&](SubmitHealthCheckDataRecord& r) { return b.AddHealthCheckData(r.checkID, r.stream, std::move(r.data)); },
          [&](SubmitHealthStartSnapshotRecord& r) -> BatchBuilder::Flushed {
            b.HealthStartSnapshot(r.checkID, r.stream, r.intervalSeconds, r.expirySeconds);
            return std::nullopt;
          },
          [&](SubmitHealthStopSnapshotRecord& r) { return b.HealthStopSnapshot(r.checkID, r.stream); },
          [&](SubmitRawMetricsDataRecord& r) { return b.AddRawMetricsData(r.checkID, std::move(r.rawMetric)); },
          [&](SubmitCompleteRecord& r) { return b.FlushIfDataProduced(r.checkID); },
      },
      submission);
  if (flushed) sendState(*flushed);
}

void AsynchronousBatcher::sendState(const CheckInstanceBatchStates& states) {
  auto payload = BuildIntakePayload(states, hostname_);
  if (!payload) {
    // Values that cannot be written are refused at submission; this is a
    // fault of the batcher itself.
    (void)log::Errorf("error in SendJSONToV1Intake: %s", payload.error());
    // Counted as a send error although no payload was counted, so sendErrors_ can exceed
    // payloads_.
    sendErrors_++;
    return;
  }
  if (cfg_.GetBool("log_payloads")) logPayload(states);
  // Counted before the attempt, so a payload the serializer refuses adds to both counters. The
  // flushed states are not put back into the builder, so a failed send is not retried here.
  payloads_++;
  if (util::Error err = serializer_->SendJSONToV1Intake(std::move(*payload))) {
    (void)log::Errorf("error in SendJSONToV1Intake: %s", err);
    sendErrors_++;
  }
}

// Prints the batch from the states and not from the JSON text, grouped by kind as in the payload.
void AsynchronousBatcher::logPayload(const CheckInstanceBatchStates& states) const {
  log::Debugf("Flushing the following topologies:");
  for (const auto& [id, state] : states) {
    if (state.Topology) log::Debugf("%v", *state.Topology);
  }
  log::Debugf("Flushing the following health data:");
  for (const auto& [id, state] : states) {
    for (const auto& [key, health] : state.Health) log::Debugf("%v", health);
  }
  log::Debugf("Flushing the following raw metric data:");
  for (const auto& [id, state] : states) {
    if (!state.Metrics) continue;
    for (const auto& m : *state.Metrics) log::Debugf("%s", RawMetricEntryText(m));
  }
}

BatcherStats AsynchronousBatcher::Stats() const {
  // The counters are loaded one after another, not as one snapshot: a reader may see a payload
  // counted before its send error is.
  return BatcherStats{.refusedRawMetrics = refusedRawMetrics_.load(),
                      .refusedElements = refusedElements_.load(),
                      .payloads = payloads_.load(),
                      .sendErrors = sendErrors_.load()};
}

// A completion flushes only when its check has data in the batch; a check
// that submitted nothing since its last completion has none (what it sent
// before was flushed by that completion, or earlier), so its completion is
// answered here without a hand-over to the task.
void AsynchronousBatcher::SubmitComplete(check::ID checkID) {
  log::Debugf("Submitting complete for check [%s]", checkID);
  {
    // The lock ends before Send, which blocks until the task takes the record; held any longer, it
    // would stall all other submitters in markPending.
    util::MutexLock lock(pendingMu_);
    // A mark means the check may hold data, not that it does: a stop snapshot flushes the batch
    // but leaves the mark. The next completion is then sent on, and FlushIfDataProduced finds no
    // entry and does nothing.
    if (pending_.erase(checkID) == 0) return;
  }
  (void)input_.Send(SubmitCompleteRecord{std::move(checkID)});
}

// Called after an element is accepted and before it is sent. A refused element thus leaves no
// mark, and the ID is read before Send moves it away.
void AsynchronousBatcher::markPending(const check::ID& checkID) {
  util::MutexLock lock(pendingMu_);
  if (!pending_.contains(checkID)) pending_.insert(checkID);
}

// The task takes a record only after it has finished handling the previous one, so the return of
// Send proves the earlier work is done. The ID bypasses pending_ and has no batch entry, so the
// record itself flushes nothing, provided no check uses that ID.
void AsynchronousBatcher::SyncForTest() { (void)input_.Send(SubmitCompleteRecord{"sync barrier"}); }

void AsynchronousBatcher::SubmitComponent(check::ID checkID, topology::Instance instance,
                                          topology::Component component) {
  if (HoldsNonFinite(component.Data) || HoldsNonFinite(component.SourceProperties)) {
    (void)log::Warnf("Refusing component %s of check %s: its data holds a number that is NaN or infinite",
                     component.ExternalID, checkID);
    refusedElements_++;
    return;
  }
  markPending(checkID);
  (void)input_.Send(SubmitComponentRecord{std::move(checkID), std::move(instance), std::move(component)});
}

void AsynchronousBatcher::SubmitDelete(check::ID checkID, topology::Instance instance, std::string topologyElementID) {
  markPending(checkID);
  (void)input_.Send(SubmitDeleteRecord{std::move(checkID), std::move(instance), std::move(topologyElementID)});
}

void AsynchronousBatcher::SubmitError(check::ID /*checkID*/, util::Error /*err*/) {}

void AsynchronousBatcher::SubmitHealthCheckData(check::ID checkID, healthdata::Stream stream,
                                                healthdata::CheckData data) {
  // Unstructured decides only when neither CheckState nor CheckStateDeleted is set; with either
  // one present the datum is accepted whatever Unstructured holds.
  if (HoldsNonFinite(data.Unstructured) && !data.CheckState && !data.CheckStateDeleted) {
    (void)log::Warnf("Refusing health check data of check %s stream %s: it holds a number that is NaN or infinite",
                     checkID, stream.String());
    refusedElements_++;
    return;
  }
  // Arguments are evaluated before a call, so without this test the JSON text would be built for
  // each datum even when debug logging is off.
  if (log::ShouldLog(log::LogLevel::Debug)) {
    log::Debugf("Submitting Health check data for check [%s] stream [%s]: %s", checkID, stream.String(),
                data.JSONString());
  }
  markPending(checkID);
  (void)input_.Send(SubmitHealthCheckDataRecord{std::move(checkID), std::move(stream), std::move(data)});
}

void AsynchronousBatcher::SubmitHealthStartSnapshot(check::ID checkID, healthdata::Stream stream,
                                                    int64_t intervalSeconds, int64_t expirySeconds) {
  markPending(checkID);
  (void)input_.Send(
      SubmitHealthStartSnapshotRecord{std::move(checkID), std::move(stream), intervalSeconds, expirySeconds});
}

void AsynchronousBatcher::SubmitHealthStopSnapshot(check::ID checkID, healthdata::Stream stream) {
  markPending(checkID);
  (void)input_.Send(SubmitHealthStopSnapshotRecord{std::move(checkID), std::move(stream)});
}

void AsynchronousBatcher::SubmitRawMetricsData(check::ID checkID, telemetry::RawMetrics rawMetric) {
  if (!std::isfinite(rawMetric.Value)) {
    (void)log::Warnf("Refusing raw metric %s of check %s: its value %v is not a finite number", rawMetric.Name, checkID,
                     rawMetric.Value);
    refusedRawMetrics_++;
    return;
  }
  // Done on the caller's thread without a lock, which works because hostname_ is const and set
  // before the task starts.
  if (rawMetric.HostName.empty()) rawMetric.HostName = hostname_;
  markPending(checkID);
  (void)input_.Send(SubmitRawMetricsDataRecord{std::move(checkID), std::move(rawMetric)});
}

void AsynchronousBatcher::SubmitRelation(check::ID checkID, topology::Instance instance, topology::Relation relation) {
  if (HoldsNonFinite(relation.Data)) {
    (void)log::Warnf("Refusing relation %s of check %s: its data holds a number that is NaN or infinite",
                     relation.ExternalID, checkID);
    refusedElements_++;
    return;
  }
  markPending(checkID);
  (void)input_.Send(SubmitRelationRecord{std::move(checkID), std::move(instance), std::move(relation)});
}

void AsynchronousBatcher::SubmitStartSnapshot(check::ID checkID, topology::Instance instance) {
  markPending(checkID);
  (void)input_.Send(SubmitStartSnapshotRecord{std::move(checkID), std::move(instance)});
}

void AsynchronousBatcher::SubmitStopSnapshot(check::ID checkID, topology::Instance instance) {
  markPending(checkID);
  (void)input_.Send(SubmitStopSnapshotRecord{std::move(checkID), std::move(instance)});
}

// ---- The process-wide batcher ---------------------------------------------------------------------

void InitBatcher(serializer::AgentV1Serializer* serializer, std::string hostname, std::string agentName,
                 int64_t maxCapacity) {
  std::lock_guard lock(processMu);
  auto& batcher = ProcessBatcher();
  // The lock is held from this test through the construction, so two first callers at once still
  // create a single batcher. Later calls drop their arguments, even if these differ.
  if (batcher) return;
  batcher = std::make_shared<AsynchronousBatcher>(serializer, std::move(hostname), std::move(agentName), maxCapacity,
                                                  config::Global());
}

std::shared_ptr<Batcher> GetBatcher() {
  std::lock_guard lock(processMu);
  // The copy is made under the lock and shares ownership, so a caller's batcher stays alive even
  // if the process-wide pointer is replaced meanwhile.
  return ProcessBatcher();
}

void SetBatcherForTest(std::shared_ptr<Batcher> b) {
  // Declared outside the locked block so that the previous batcher is released after the mutex.
  // Its destructor may join the task, and callers of GetBatcher should not wait for that.
  std::shared_ptr<Batcher> old;
  {
    std::lock_guard lock(processMu);
    old = std::exchange(ProcessBatcher(), std::move(b));
  }
}

}  // namespace kelvane::batcher
