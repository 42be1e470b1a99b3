#include "pkg/forwarder/forwarder_expvars.h"

#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/transaction/counters.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/telemetry/telemetry.h"

namespace kelvane::forwarder {

namespace {

std::shared_ptr<expvar::Int> intIn(expvar::Map& m, std::string_view key) {
  auto v = std::make_shared<expvar::Int>();
  m.Set(key, v);
  return v;
}

std::shared_ptr<expvar::Map> mapIn(expvar::Map& m, std::string_view key) {
  auto v = std::make_shared<expvar::Map>();
  m.Set(key, v);
  return v;
}

// The endpoints whose success count is also published at the top level.
constexpr std::string_view kPublishedEndpoints[] = {
    "connections", "container",          "events_v2",   "host_metadata_v2", "orchestrator", "process",
    "rtcontainer", "rtprocess",          "series_v2",   "services_checks_v2", "sketches_v2", "check_run_v1",
    "intake",      "series_v1",          "sketches_v1", "validate_v1"};

}  // namespace

ForwarderCounters::ForwarderCounters() {
  transaction::Counters& tc = transaction::GetCounters();
  expvar::Map& tx = *tc.Transactions;

  // Orchestrator node types.
  for (size_t i = 0; i < kOrchestratorNodeTypes.size(); i++)
    orchestratorNodes[i] = intIn(tx, kOrchestratorNodeTypes[i]);

  // Transaction entries.
  InputCountByEndpoint = mapIn(tx, "InputCountByEndpoint");
  InputBytesByEndpoint = mapIn(tx, "InputBytesByEndpoint");
  HighPriorityQueueFull = intIn(tx, "HighPriorityQueueFull");
  Requeued = intIn(tx, "Requeued");
  RequeuedByEndpoint = mapIn(tx, "RequeuedByEndpoint");
  Retried = intIn(tx, "Retried");
  RetriedByEndpoint = mapIn(tx, "RetriedByEndpoint");
  RetryQueueSize = intIn(tx, "RetryQueueSize");
  ThreadStartErrors = intIn(tx, "ThreadStartErrors");

  tlmInputBytes = transaction::NewTransactionsCounter("input_bytes", {"domain", "endpoint"},
                                                      "Incoming transaction sizes in bytes");
  tlmInputCount = transaction::NewTransactionsCounter("input_count", {"domain", "endpoint"},
                                                      "Incoming transaction count");
  tlmHighPrioQueueFull = transaction::NewTransactionsCounter(
      "high_priority_queue_full", {"domain", "endpoint"},
      "Count of transactions added to the retry queue because the high priority queue is full");
  tlmRequeued = transaction::NewTransactionsCounter("requeued", {"domain", "endpoint"}, "Transaction requeue count");
  tlmRetries = transaction::NewTransactionsCounter("retries", {"domain", "endpoint"}, "Transaction retry count");
  auto g = telemetry::NewGauge("transactions", "retry_queue_size", {"domain"}, "Retry queue size");
  tlmRetryQueueSize = g ? *g : telemetry::NoOpGauge();

  // Health checker.
  APIKeyStatus = mapIn(*tc.Forwarder, "APIKeyStatus");

  // Endpoints: one integer at the top level, shared with SuccessByEndpoint.
  for (std::string_view name : kPublishedEndpoints) {
    auto v = std::make_shared<expvar::Int>();
    if (!expvar::Publish(name, v)) tc.SuccessByEndpoint->Set(name, v);
  }
}

ForwarderCounters& GetForwarderCounters() {
  static ForwarderCounters c;
  return c;
}

namespace {
[[maybe_unused]] const bool kPublished = (GetForwarderCounters(), true);
}  // namespace

}  // namespace kelvane::forwarder
