// The transactional batcher: collects, per check, the topology, health, raw
// metrics and events that transactional check handlers submit for their
// transactions, and sends all it holds as one transactional intake payload
// when the count of held elements reaches the capacity or when a
// transaction completes. For every transaction in a payload it first
// commits a fresh action with the transaction manager, then hands the body
// and the transaction-action map to the transactional forwarder.
//
//   auto b = transactionbatcher::InitTransactionalBatcher(hostname, "agent", config::GetMaxCapacity());
//   b->StartTransaction(checkID, txID);
//   b->SubmitComponent(checkID, txID, instance, component);
//   b->SubmitCompleteTransaction(checkID, txID);   // flushes everything held
//   b->Stop();                                     // what is held is dropped
//
// Submissions only queue a record for the batcher's task (waiting while
// the queue of `maxCapacity` records is full) and return at once once the
// batcher is stopping. A raw metric whose value is not a finite number, and
// any record holding such a number (or an event whose data is not JSON),
// is refused at submission with a warning and counted: it could not be
// encoded, and would otherwise fail the flush of every check's data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/collector/check/check.h"
#include "pkg/health/health.h"
#include "pkg/metrics/event.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/topology/topology.h"

namespace kelvane::config {
class Config;
}
namespace kelvane::collector::transactional::transactionmanager {
class TransactionManager;
}
namespace kelvane::collector::transactional::transactionforwarder {
class TransactionalForwarder;
}

namespace kelvane::collector::transactional::transactionbatcher {

class TransactionalBatcher {
 public:
  virtual ~TransactionalBatcher() = default;

  virtual void StartTransaction(const check::ID& checkID, const std::string& transactionID) = 0;
  // Ends the task once the submissions queued before are applied; what the
  // batcher then holds is never sent. Returns when the task has ended. A
  // batcher made by Init re-arms it.
  virtual void Stop() = 0;
  // Drops what the batcher holds for the check, unsent.
  virtual void SubmitClearState(const check::ID& checkID) = 0;
  // Marks the transaction complete and flushes everything held, unless the
  // check holds data of another transaction.
  virtual void SubmitCompleteTransaction(const check::ID& checkID, const std::string& transactionID) = 0;
  virtual void SubmitComponent(const check::ID& checkID, const std::string& transactionID, topology::Instance instance,
                               topology::Component component) = 0;
  virtual void SubmitDelete(const check::ID& checkID, const std::string& transactionID, topology::Instance instance,
                            std::string deleteID) = 0;
  virtual void SubmitEvent(const check::ID& checkID, const std::string& transactionID, metrics::Event event) = 0;
  virtual void SubmitHealthCheckData(const check::ID& checkID, const std::string& transactionID,
                                     healthdata::Stream stream, healthdata::CheckData data) = 0;
  virtual void SubmitHealthStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                                         healthdata::Stream stream, int64_t intervalSeconds, int64_t expirySeconds) = 0;
  virtual void SubmitHealthStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                                        healthdata::Stream stream) = 0;
  // A metric without host name gets the batcher's.
  virtual void SubmitRawMetricsData(const check::ID& checkID, const std::string& transactionID,
                                    telemetry::RawMetrics rawMetric) = 0;
  virtual void SubmitRelation(const check::ID& checkID, const std::string& transactionID, topology::Instance instance,
                              topology::Relation relation) = 0;
  virtual void SubmitStartSnapshot(const check::ID& checkID, const std::string& transactionID,
                                   topology::Instance instance) = 0;
  virtual void SubmitStopSnapshot(const check::ID& checkID, const std::string& transactionID,
                                  topology::Instance instance) = 0;
};

struct Options {
  // The agent's resolved host name: the payload's, and that of raw metrics
  // submitted without one.
  std::string hostname;
  std::string agentName = "agent";
  // Elements per payload, and records the queue holds.
  int64_t maxCapacity = 10000;
  // nullptr: the process-wide transaction manager, looked up at each use.
  std::shared_ptr<transactionmanager::TransactionManager> manager;
  // nullptr: the process-wide transactional forwarder, looked up at each use.
  std::shared_ptr<transactionforwarder::TransactionalForwarder> forwarder;
  // Where `log_payloads` is read; nullptr: config::Global().
  const config::Config* cfg = nullptr;
};

// A started batcher of its own, not the process-wide one.
std::unique_ptr<TransactionalBatcher> NewTransactionalBatcher(Options options);

// Creates, starts and installs the process-wide batcher, once: later calls
// return it and ignore their arguments, until its Stop re-arms them.
std::shared_ptr<TransactionalBatcher> InitTransactionalBatcher(const std::string& hostname,
                                                               const std::string& agentName, int64_t maxCapacity);
// The installed batcher (also once stopped, until a new Init), or nullptr
// before the first Init.
std::shared_ptr<TransactionalBatcher> GetTransactionalBatcher();

}  // namespace kelvane::collector::transactional::transactionbatcher
