/*
 * Carries check submissions from the callers' threads to one task, which batches them and turns
 * each flushed batch into a JSON payload for the forwarder. The submit methods vet the data and
 * queue it; Run takes one submission at a time, applies it to the builder and passes a flushed
 * batch to SubmitState. There an action is committed with the manager for each transaction before
 * the payload is handed over. Only the task uses the builder once it is running, which is why the
 * builder needs no lock. Submissions from one caller are applied in order, so a completion must
 * follow its data.
 */
#include "pkg/collector/transactional/transactionbatcher/transactionbatcher.h"

#include <algorithm>
#include <cmath>

#include "pkg/collector/transactional/transactionbatcher/transactionbatcher_impl.h"
#include "pkg/collector/transactional/transactionforwarder/transactionforwarder.h"
#include "pkg/collector/transactional/transactionmanager/transactionmanager.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/uuid.h"

namespace kelvane::collector::transactional::transactionbatcher {

namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the submission's type. A type without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Searches lists and maps recursively, because JSON has no form for NaN or infinity. A list
// holding 1.0 and a map with a NaN inside gives false; empty containers and values that are not a
// double, list or map pass.
bool FiniteValue(const common::Value& v) {
  if (const double* d = v.Get<double>()) return std::isfinite(*d);
  if (const auto* list = v.Get<common::ValueList>()) {
    for (const auto& item : *list) {
      if (!FiniteValue(item)) return false;
    }
  }
  if (const auto* map = v.Get<common::ValueMap>()) {
    for (const auto& [k, item] : *map) {
      if (!FiniteValue(item)) return false;
    }
  }
  return true;
}

}  // namespace

// Called before anything is queued: a batch is encoded as one body, so a single bad number would
// cost the transactions of all checks in it. Data without entries passes.
bool FiniteNumbers(const topology::Data& data) {
  if (const auto* entries = data.Entries()) {
    for (const auto& [k, v] : *entries) {
      if (!FiniteValue(v)) return false;
    }
  }
  return true;
}

// The context values are JSON text already, so they are checked as text. An event without a
// context passes, and the error names the first bad key found.
util::Error EventEncodingError(const metrics::Event& event) {
  if (event.EventContext == nullptr) return {};
  for (const auto& [key, json] : event.EventContext->Data) {
    if (util::Error err = util::ValidateJson(json)) return util::Errorf("data %q: %v", key, err);
  }
  return {};
}

// Starts no thread. A null manager or forwarder means the process-wide one, looked up at each use,
// and a null config means the global one; a config passed in is only borrowed and must outlive the
// batcher. A negative maxCapacity gives the queue size 0, as casting it to size_t would give a
// huge number.
transactionalBatcher::transactionalBatcher(Options options)
    : hostname_(std::move(options.hostname)),
      agentName_(std::move(options.agentName)),
      maxCapacity_(options.maxCapacity),
      manager_(std::move(options.manager)),
      forwarder_(std::move(options.forwarder)),
      cfg_(options.cfg != nullptr ? options.cfg : &config::Global()),
      input_(options.maxCapacity > 0 ? static_cast<size_t>(options.maxCapacity) : 0),
      builder_(options.maxCapacity) {}

// Starts the task on the first submission, so a batcher that is never used has no thread. The lock
// keeps two first callers from starting two, and a call that finds stopping_ closed starts none.
void transactionalBatcher::EnsureTask() {
  util::MutexLock lock(joinMu_);
  if (!task_.joinable() && !stopping_.Closed()) task_ = util::StartThread("tx-batcher", [this] { Run(); });
}

// The task uses this object's members, so it has to end before they are destroyed.
transactionalBatcher::~transactionalBatcher() { Stop(); }

// Looked up at each call, so a process-wide manager set up after this batcher is still found. The
// result can be null, which SubmitState checks for.
std::shared_ptr<transactionmanager::TransactionManager> transactionalBatcher::Manager() const {
  return manager_ != nullptr ? manager_ : transactionmanager::GetTransactionManager();
}

std::shared_ptr<transactionforwarder::TransactionalForwarder> transactionalBatcher::Forwarder() const {
  return forwarder_ != nullptr ? forwarder_ : transactionforwarder::GetTransactionalForwarder();
}

// ---- Submissions (the caller's task) ---------------------------------------------------------

void transactionalBatcher::Put(Submission s) {
  // Once stopping has begun, submissions are dropped without a log line or a count.
  if (stopping_.Closed()) return;
  EnsureTask();
  // Waits while the queue is full, which slows the check down instead of losing data. Listening on
  // stopping_ as well frees a caller blocked here when the batcher stops; its submission may then
  // be dropped.
  util::Select().Send(input_, std::move(s)).Recv(stopping_).Wait();
}

// Runs on the caller's thread and queues nothing, so the item is left out while the rest of its
// transaction goes on.
void transactionalBatcher::Refuse(const std::string& what, const check::ID& checkID, const std::string& reason) {
  refused_++;
  log::Warnf("Refusing %s of check %s: %s", what, checkID, reason);
}

void transactionalBatcher::StartTransaction(const check::ID& checkID, const std::string& transactionID) {
  // The namespace qualifier is needed: inside the class, the plain name means this method and not
  // the submission type.
  Put(transactionbatcher::StartTransaction{checkID, transactionID});
}

void transactionalBatcher::SubmitClearState(const check::ID& checkID) {
  log::Debugf("Submitting clear state for check [%s]", checkID);
  Put(transactionbatcher::SubmitClearState{checkID});
}

// Submit this after all data of the transaction. Its flush empties the builder, so data queued
// later starts a new state.
void transactionalBatcher::SubmitCompleteTransaction(const check::ID& checkID, const std::string& transactionID) {
  Put(transactionbatcher::SubmitCompleteTransaction{checkID, transactionID});
}

void transactionalBatcher::SubmitComponent(const check::ID& checkID, const std::string& transactionID,
                                           topology::Instance instance, topology::Component component) {
  // Both data sets are checked before the component is moved into the queue.
  if (!FiniteNumbers(component.Data) || !FiniteNumbers(component.SourceProperties)) {
    return Refuse("topology component " + component.ExternalID, checkID, "its data holds a number that is not finite");
  }
  Put(transactionbatcher::SubmitComponent{checkID, transactionID, std::move(instance), std::move(component)});
}

void transactionalBatcher::SubmitRelation(const check::ID& checkID, const std::string& transactionID,
                                          topology::Instance instance, topology::Relation relation) {
  if (!FiniteNumbers(relation.Data)) {
    return Refuse("topology relation " + relation.ExternalID, checkID, "its data holds a number that is not finite");
  }
  Put(transactionbatcher::SubmitRelation{checkID, transactionID, std::move(instance), std::move(relation)});
}

void transactionalBatcher::SubmitStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                                               topology::Instance instance) {
  Put(transactionbatcher::SubmitStartSnapshot{checkID, transactionID, std::move(instance)});
}

void transactionalBatcher::SubmitStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                                              topology::Instance instance) {
  Put(transactionbatcher::SubmitStopSnapshot{checkID, transactionID, std::move(instance)});
}

void transactionalBatcher::SubmitDelete(const check::ID& checkID, const std::string& transactionID,
                                        topology::Instance instance, std::string deleteID) {
  Put(transactionbatcher::SubmitDelete{checkID, transactionID, std::move(instance), std::move(deleteID)});
}

void transactionalBatcher::SubmitEvent(const check::ID& checkID, const std::string& transactionID,
                                       metrics::Event event) {
  // One event that cannot be encoded is refused here, before it can spoil a whole batch.
  if (util::Error err = EventEncodingError(event)) {
    return Refuse(util::Sprintf("event %q", event.Title), checkID, err.message());
  }
  Put(transactionbatcher::SubmitEvent{checkID, transactionID, std::move(event)});
}

void transactionalBatcher::SubmitHealthCheckData(const check::ID& checkID, const std::string& transactionID,
                                                 healthdata::Stream stream, healthdata::CheckData data) {
  if (!FiniteNumbers(data.Unstructured)) {
    return Refuse("health check data for stream " + stream.String(), checkID, "it holds a number that is not finite");
  }
  // The JSON text is built only when debug logging is on, as these arguments would otherwise be
  // computed for each submission.
  if (log::ShouldLog(log::LogLevel::Debug)) {
    log::Debugf("Submitting Health check data for check [%s] stream [%s]: %s", checkID, stream.String(),
                data.JSONString());
  }
  Put(transactionbatcher::SubmitHealthCheckData{checkID, transactionID, std::move(stream), std::move(data)});
}

void transactionalBatcher::SubmitHealthStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                                                     healthdata::Stream stream, int64_t intervalSeconds,
                                                     int64_t expirySeconds) {
  Put(transactionbatcher::SubmitHealthStartSnapshot{checkID, transactionID, std::move(stream), intervalSeconds,
                                                    expirySeconds});
}

void transactionalBatcher::SubmitHealthStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                                                    healthdata::Stream stream) {
  Put(transactionbatcher::SubmitHealthStopSnapshot{checkID, transactionID, std::move(stream)});
}

void transactionalBatcher::SubmitRawMetricsData(const check::ID& checkID, const std::string& transactionID,
                                                telemetry::RawMetrics rawMetric) {
  // Catches NaN and both infinities, none of which JSON can express.
  if (!std::isfinite(rawMetric.Value)) {
    return Refuse(util::Sprintf("raw metric %s", rawMetric.Name), checkID,
                  util::Sprintf("its value %v is not a finite number", rawMetric.Value));
  }
  // A host name set by the check wins; the batcher's own fills the gap. It is done here because
  // the later conversion to the intake form adds no host.
  if (rawMetric.HostName.empty()) rawMetric.HostName = hostname_;
  Put(transactionbatcher::SubmitRawMetricsData{checkID, transactionID, std::move(rawMetric)});
}

// The first call closes stopping_, queues the shutdown and runs the stop callback. Each call,
// first or later, then waits for the task unless it has already been joined.
void transactionalBatcher::Stop() {
  if (stopping_.Close()) {
    // Behind the submissions queued before; the task may already be gone,
    // or never have started (nothing was ever submitted).
    if (TaskStarted()) util::Select().Send(input_, Submission(SubmitShutdown{})).Recv(ended_).Wait();
    // Runs without joinMu_ held. The process-wide batcher uses it to let the next Init create a
    // new one.
    if (onStop_) onStop_();
  }
  util::MutexLock lock(joinMu_);
  // A thread cannot join itself, so a Stop called from the task returns without waiting.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

// ---- The task ------------------------------------------------------------------------------------

void transactionalBatcher::Run() {
  while (true) {
    std::optional<Submission> s = input_.Recv();
    // The queue keeps its order, so whatever was queued ahead of the shutdown has been applied by
    // now. Leaving the loop does not flush: states still in the builder are not sent.
    if (!s || std::holds_alternative<SubmitShutdown>(*s)) break;
    TransactionBatchBuilder::Flushed flushed = Apply(*s);
    if (flushed) SubmitState(std::move(*flushed));
    // Raised only after a flushed batch has been submitted, so whoever sees the new count can also
    // expect the effects of that submission.
    applied_++;
  }
  // Frees a Stop that is still trying to queue its shutdown when the task has already ended.
  ended_.Close();
}

// Takes the submission by mutable reference and moves its data into the builder, so it must not be
// used again afterwards.
TransactionBatchBuilder::Flushed transactionalBatcher::Apply(Submission& submission) {
  TransactionBatchBuilder& b = builder_;
  // All lambdas must return the same type. The shutdown one therefore spells it out, since nullopt
  // alone would deduce another; Run ends before passing a shutdown here, and it stands only to
  // cover the type.
  return std::visit(
      Overloaded{
          [&](transactionbatcher::SubmitComponent& s) {
            return b.AddComponent(s.CheckID, s.TransactionID, s.Instance, std::move(s.Component));
          },
          [&](transactionbatcher::SubmitRelation& s) {
            return b.AddRelation(s.CheckID, s.TransactionID, s.Instance, std::move(s.Relation));
          },
          [&](transactionbatcher::SubmitStartSnapshot& s) {
            return b.TopologyStartSnapshot(s.CheckID, s.TransactionID, s.Instance);
          },
          [&](transactionbatcher::SubmitStopSnapshot& s) {
            return b.TopologyStopSnapshot(s.CheckID, s.TransactionID, s.Instance);
          },
          [&](transactionbatcher::SubmitDelete& s) {
            return b.Delete(s.CheckID, s.TransactionID, s.Instance, std::move(s.DeleteID));
          },
          [&](transactionbatcher::SubmitHealthCheckData& s) {
            return b.AddHealthCheckData(s.CheckID, s.TransactionID, s.Stream, std::move(s.Data));
          },
          [&](transactionbatcher::SubmitHealthStartSnapshot& s) {
            return b.HealthStartSnapshot(s.CheckID, s.TransactionID, s.Stream, s.IntervalSeconds, s.ExpirySeconds);
          },
          [&](transactionbatcher::SubmitHealthStopSnapshot& s) {
            return b.HealthStopSnapshot(s.CheckID, s.TransactionID, s.Stream);
          },
          [&](transactionbatcher::SubmitRawMetricsData& s) {
            return b.AddRawMetricsData(s.CheckID, s.TransactionID, std::move(s.RawMetric));
          },
          [&](transactionbatcher::SubmitEvent& s) {
            return b.AddEvent(s.CheckID, s.TransactionID, std::move(s.Event));
          },
          [&](transactionbatcher::StartTransaction& s) { return b.StartTransaction(s.CheckID, s.TransactionID); },
          [&](transactionbatcher::SubmitCompleteTransaction& s) {
            return b.MarkTransactionComplete(s.CheckID, s.TransactionID);
          },
          [&](transactionbatcher::SubmitClearState& s) { return b.ClearState(s.CheckID); },
          [&](SubmitShutdown&) -> TransactionBatchBuilder::Flushed { return std::nullopt; },
      },
      submission);
}

// Merges the states of all checks into one payload. Topologies, health data and events are moved
// out, so the states are spent afterwards; metrics are converted instead. Events are grouped by
// source type: one with an empty type and one of type "k8s" end up under "api" and "k8s".
IntakePayload transactionalBatcher::mapStateToPayload(TransactionCheckInstanceBatchStates& states) const {
  IntakePayload payload{.InternalHostname = hostname_};
  for (auto& [checkID, state] : states) {
    if (state.Topology) payload.Topologies.push_back(std::move(*state.Topology));
    for (auto& [key, health] : state.Health) payload.Health.push_back(std::move(health));
    if (state.Metrics) {
      for (const auto& m : state.Metrics->Values) payload.Metrics.push_back(m.ConvertToIntakeMetric());
    }
    if (state.Events) {
      for (auto& e : state.Events->events) {
        // Copied before the event is moved on the next line, which would leave its own field
        // unspecified.
        std::string sourceType = e.SourceTypeName.empty() ? "api" : e.SourceTypeName;
        payload.Events[sourceType].push_back(std::move(e));
      }
    }
  }
  // Logged after the merge, so the lines show what will be sent rather than the states per check.
  if (cfg_->GetBool("log_payloads")) {
    log::Debug("Flushing the following topologies:");
    for (const auto& t : payload.Topologies) log::Debug(t.String());
    log::Debug("Flushing the following health data:");
    for (const auto& h : payload.Health) log::Debug(h.String());
    log::Debug("Flushing the following raw metric data:");
    for (const auto& m : payload.Metrics) log::Debug(IntakeMetricText(m));
    log::Debug("Flushing the following event data:");
    for (const auto& [sourceType, events] : payload.Events) {
      std::string line = sourceType + ":[";
      // Separates events with one space, giving a line such as "api:[first second]".
      for (size_t i = 0; i < events.size(); i++) line += (i ? " " : "") + events[i].String();
      log::Debug(line + "]");
    }
  }
  return payload;
}

// Runs on the task. Encoding comes first, then the check for an empty payload, then the commits
// and the handover, so a batch that stops at one of the first two leaves no action committed.
void transactionalBatcher::SubmitState(TransactionCheckInstanceBatchStates states) {
  if (states.empty()) return;
  std::vector<BatchTransaction> transactions;
  transactions.reserve(states.size());
  // Kept aside because the payload itself does not name the transactions it came from.
  for (const auto& [checkID, state] : states) transactions.push_back(state.Transaction);

  const IntakePayload payload = mapStateToPayload(states);
  auto body = payload.MarshalJSON();
  auto manager = Manager();
  if (!body) {
    // Cannot happen for what the submissions let through; kept as the
    // last line of defence.
    const std::string reason = util::Sprintf("Marshall error in payload: %s", payload.String());
    // The checks share one body, so if it cannot be encoded, every transaction in the batch is
    // discarded.
    for (const auto& tx : transactions) {
      if (manager != nullptr) manager->DiscardTransaction(tx.TransactionID, reason);
    }
    return;
  }

  const bool completes = std::any_of(transactions.begin(), transactions.end(),
                                     [](const BatchTransaction& tx) { return tx.CompletedTransaction; });
  // A batch without data is sent only if it completes a transaction, since the completion takes
  // effect through the payload's delivery. With capacity 2, two checks that have merely started a
  // transaction fill the count, and their batch ends here.
  if (!completes && payload.EqualDataPayload(IntakePayload{})) return;

  TransactionActionMap actions;
  for (const auto& tx : transactions) {
    // Each payload gets fresh action IDs, so a transaction spread over three payloads has three
    // actions, each acknowledged or rejected on its own.
    PayloadTransaction entry{.ActionID = util::NewRandomUUID(), .CompletedTransaction = tx.CompletedTransaction};
    if (manager != nullptr) {
      // Committed before the forwarder sees the payload, because the answer may arrive on another
      // thread right after the handover and must find its action.
      manager->CommitAction(tx.TransactionID, entry.ActionID);
    } else {
      log::Errorf("No transaction manager runs: action %s for transaction %s is not committed", entry.ActionID,
                  tx.TransactionID);
    }
    actions[tx.TransactionID] = std::move(entry);
  }
  log::Debugf("Marshalled payload for transactions: %v, payload: %s", actions, *body);

  auto forwarder = Forwarder();
  if (forwarder == nullptr) {
    log::Errorf("No transactional forwarder runs: the payload for transactions %v is dropped", actions);
    return;
  }
  // The body and the actions are moved out here, so the debug line that prints them has to come
  // earlier.
  forwarder->SubmitTransactionalIntake(
      transactionforwarder::TransactionalPayload{std::move(*body), "intake", std::move(actions)});
}

// ---- The process-wide batcher ---------------------------------------------------------------------

namespace {

// Guards both the process-wide pointer and the flag below, so that they change together.
util::Mutex g_mu;
std::shared_ptr<transactionalBatcher> g_batcher GUARDED_BY(g_mu);
// Whether the next Init creates a batcher.
bool g_armed GUARDED_BY(g_mu) = true;

}  // namespace

// Builds a separate batcher that the caller owns; the process-wide one is not touched.
std::unique_ptr<TransactionalBatcher> NewTransactionalBatcher(Options options) {
  return std::make_unique<transactionalBatcher>(std::move(options));
}

// While the process-wide batcher has not been stopped, further calls return it and ignore their
// arguments: a second call with another host name still gets the first batcher. After its Stop,
// the next call creates a new one.
std::shared_ptr<TransactionalBatcher> InitTransactionalBatcher(const std::string& hostname,
                                                               const std::string& agentName, int64_t maxCapacity) {
  util::MutexLock lock(g_mu);
  if (!g_armed) return g_batcher;
  auto batcher = std::make_shared<transactionalBatcher>(
      Options{.hostname = hostname, .agentName = agentName, .maxCapacity = maxCapacity});
  // Runs on the thread that calls Stop and takes g_mu, so this batcher must not be stopped while
  // g_mu is held.
  batcher->SetOnStop([] {
    util::MutexLock relock(g_mu);
    g_armed = true;
  });
  g_batcher = batcher;
  g_armed = false;
  return batcher;
}

// Null before the first Init. After a Stop it still returns the stopped batcher, which drops
// submissions, until Init replaces it.
std::shared_ptr<TransactionalBatcher> GetTransactionalBatcher() {
  util::MutexLock lock(g_mu);
  return g_batcher;
}

}  // namespace kelvane::collector::transactional::transactionbatcher
