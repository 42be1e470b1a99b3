/*
 * Passes what a check reports straight on to process-wide services, in the caller's thread and
 * with nothing buffered here. Topology, health, raw metrics and the end of a run go through one
 * helper to the topology batcher, events go to the sender found by check ID, and states go to the
 * check state storage. Each service is looked up anew on every call, and when it is absent the
 * submission is logged and dropped, so callers get no failure back. StartTransaction is the way
 * out: it has the manager swap in a transactional handler and starts the transaction there.
 */
#include <utility>

#include "pkg/aggregator/sender.h"
#include "pkg/batcher/batcher.h"
#include "pkg/collector/check/handler/handler.h"
#include "pkg/collector/check/handler/handler_impl.h"
#include "pkg/collector/check/state/state.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::check::handler {

namespace {

// The process-wide topology batcher; null (with a debug line naming what
// is dropped) before InitBatcher.
std::shared_ptr<batcher::Batcher> TopologyBatcher(const CheckIdentifier& check, std::string_view what) {
  // The shared pointer returned keeps the batcher alive for the one call made on it. As no handler
  // stores it, a batcher initialised after the handler was created is still picked up.
  auto b = batcher::GetBatcher();
  if (b == nullptr) log::Debugf("No topology batcher: dropping %s of check %s", what, check.ID());
  return b;
}

}  // namespace

std::shared_ptr<CheckHandler> MakeNonTransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                               integration::Data config, integration::Data initConfig) {
  return std::make_shared<NonTransactionalCheckHandler>(std::move(identifier), std::move(config),
                                                        std::move(initConfig));
}

// Check IDs that differ only after the colon share a folder: "cpu:7" and "cpu:8" both give "cpu".
// The state key alone has to keep their values apart.
std::string StateCheckName(const CheckIdentifier& check) { return check::IDToCheckName(check.ID()); }

std::string ReadCheckState(const CheckIdentifier& check, const std::shared_ptr<state::CheckStateAPI>& states,
                           std::string_view key) {
  // Set before the read, so that a failed one still returns a value the check can parse.
  std::string result(state::kEmptyState);
  // Absent storage is turned into the same kind of error as a failed read, so both take the one
  // error branch below.
  std::expected<std::string, util::Error> got =
      states ? states->GetState(StateCheckName(check), key)
             : std::unexpected(util::Error("the check state storage is not initialised"));
  if (got) {
    result = std::move(*got);
  } else {
    log::Errorf("error occurred when reading state for check %s for key %s: %s", check.ID(), key, got.error());
  }
  // Runs after a failure too, and then shows the empty state as the value, next to the error line.
  log::Infof("Retrieved state for check %s, state key: %s, value: %s", check.ID(), key, result);
  return result;
}

// ---- Topology, health and raw metrics: the topology batcher ------------------------

void NonTransactionalCheckHandler::SubmitComponent(topology::Instance instance, topology::Component component) {
  if (auto b = TopologyBatcher(*this, "a topology component")) {
    b->SubmitComponent(ID(), std::move(instance), std::move(component));
  }
}

void NonTransactionalCheckHandler::SubmitRelation(topology::Instance instance, topology::Relation relation) {
  if (auto b = TopologyBatcher(*this, "a topology relation")) {
    b->SubmitRelation(ID(), std::move(instance), std::move(relation));
  }
}

void NonTransactionalCheckHandler::SubmitStartSnapshot(topology::Instance instance) {
  if (auto b = TopologyBatcher(*this, "a topology start snapshot")) b->SubmitStartSnapshot(ID(), std::move(instance));
}

// No record of open snapshots is kept here, so a stop is forwarded whether or not a start came
// before it.
void NonTransactionalCheckHandler::SubmitStopSnapshot(topology::Instance instance) {
  if (auto b = TopologyBatcher(*this, "a topology stop snapshot")) b->SubmitStopSnapshot(ID(), std::move(instance));
}

void NonTransactionalCheckHandler::SubmitDelete(topology::Instance instance, std::string topologyElementID) {
  if (auto b = TopologyBatcher(*this, "a topology delete")) {
    b->SubmitDelete(ID(), std::move(instance), std::move(topologyElementID));
  }
}

void NonTransactionalCheckHandler::SubmitHealthCheckData(healthdata::Stream stream, healthdata::CheckData data) {
  if (auto b = TopologyBatcher(*this, "health check data")) {
    b->SubmitHealthCheckData(ID(), std::move(stream), std::move(data));
  }
}

void NonTransactionalCheckHandler::SubmitHealthStartSnapshot(healthdata::Stream stream, int64_t intervalSeconds,
                                                             int64_t expirySeconds) {
  // Interval and expiry are forwarded as given, with no range check at this level.
  if (auto b = TopologyBatcher(*this, "a health start snapshot")) {
    b->SubmitHealthStartSnapshot(ID(), std::move(stream), intervalSeconds, expirySeconds);
  }
}

void NonTransactionalCheckHandler::SubmitHealthStopSnapshot(healthdata::Stream stream) {
  if (auto b = TopologyBatcher(*this, "a health stop snapshot")) b->SubmitHealthStopSnapshot(ID(), std::move(stream));
}

void NonTransactionalCheckHandler::SubmitRawMetricsData(telemetry::RawMetrics rawMetric) {
  if (auto b = TopologyBatcher(*this, "a raw metric")) b->SubmitRawMetricsData(ID(), std::move(rawMetric));
}

void NonTransactionalCheckHandler::SubmitComplete() {
  if (auto b = TopologyBatcher(*this, "the completion of a run")) b->SubmitComplete(ID());
}

// ---- Events: the check's sender ------------------------------------------------------

void NonTransactionalCheckHandler::SubmitEvent(metrics::Event event) {
  auto sender = aggregator::GetSender(ID());
  // The lookup can fail in two ways, with an error or with a null sender. Both must be ruled out
  // before the double dereference below, and both drop the event.
  if (!sender) {
    log::Errorf("Error submitting metric to the Sender: %v", sender.error());
    return;
  }
  if (*sender == nullptr) {
    log::Errorf("Error submitting metric to the Sender: %v", util::Error("no sender for the check"));
    return;
  }
  (*sender)->Event(std::move(event));
}

// ---- Check state -----------------------------------------------------------------------

void NonTransactionalCheckHandler::SetState(std::string_view key, std::string_view state) {
  auto states = state::GetCheckStateManager();
  util::Error err = states ? states->SetState(StateCheckName(*this), key, state)
                           : util::Error("the check state storage is not initialised");
  // The error ends here: the method returns nothing, so a check can't tell a stored value from a
  // lost one.
  if (err) {
    log::Errorf("error occurred when setting state for check %s with value %s->%s, %s", ID(), key, state, err);
  }
}

std::string NonTransactionalCheckHandler::GetState(std::string_view key) {
  return ReadCheckState(*this, state::GetCheckStateManager(), key);
}

// ---- Transactions --------------------------------------------------------------------

std::string NonTransactionalCheckHandler::StartTransaction() {
  // From here on the manager gives the check the transactional handler; this
  // one lives on only as its identity.
  std::shared_ptr<CheckHandler> transactional = GetCheckManager()->MakeCheckHandlerTransactional(ID());
  // Null means transactionality is disabled or the check ID has no handler in the manager. No
  // transaction has begun then, and the empty text says so.
  if (transactional == nullptr) return "";
  // Goes directly to the new handler, whose transaction ID is returned. This object doesn't
  // forward later calls to it, so a caller must fetch the handler from the manager again;
  // submissions made through an old pointer would bypass the transaction.
  return transactional->StartTransaction();
}

// There is no transaction here to end, so the call changes nothing. The same holds for a discard.
void NonTransactionalCheckHandler::StopTransaction() {
  log::Warn("StopTransaction called on NonTransactionalCheckHandler. This should never happen.");
}

void NonTransactionalCheckHandler::DiscardTransaction(std::string /*reason*/) {
  log::Warn("DiscardTransaction called on NonTransactionalCheckHandler. This should never happen.");
}

// Neither key nor state is kept, since no completion would ever trigger the write; SetState is
// what persists a value through this handler.
void NonTransactionalCheckHandler::SetTransactionState(std::string /*key*/, std::string /*state*/) {
  log::Warn("SetTransactionState called on NonTransactionalCheckHandler. This should never happen.");
}

}  // namespace kelvane::collector::check::handler
