// Check handlers: the road of everything a check reports beside its
// metrics (topology, health, raw metrics, events, check state). Each check
// ID has one handler, found through the process-wide check manager.
//
//   handler::InitCheckManager();                                   // at agent start
//   auto manager = handler::GetCheckManager();
//   manager->RegisterCheckHandler(check, instance, initConfig);    // the Python loader
//   auto h = manager->GetCheckHandler(checkID);                    // every callback
//   if (h) h->SubmitComponent(instance, component);
//   h->SubmitComplete();                                           // after each run
//   manager->Stop();                                               // at agent stop
//
// A check starts with a non-transactional handler, which passes each
// submission on at once (topology batcher, the check's sender, check state
// storage) and owns no thread. Its first StartTransaction makes the manager
// replace it by a transactional handler (when `check_transactionality_enabled`
// is on), which groups the check's submissions into transactions that are
// delivered and acknowledged as a unit, on a task of its own.
//
// The manager's map has a lock of its own, so lookups, registrations and
// replacements may come from any thread. A handler the manager replaces or
// forgets is stopped (CheckHandler::Stop): no handler task outlives its
// place in the map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/collector/check/check.h"
#include "pkg/health/health.h"
#include "pkg/metrics/event.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/topology/topology.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::collector::check::handler {

// The identity of a check as its handler sees it. The Python check
// implements it; so do IDOnlyCheckIdentifier and every CheckHandler.
class CheckIdentifier {
 public:
  virtual ~CheckIdentifier() = default;

  virtual std::string ConfigSource() const = 0;
  virtual check::ID ID() const = 0;
  // The check's name, as logs print a check.
  virtual std::string String() const = 0;
};

// An identifier known only by its check ID: ID and String give the ID,
// ConfigSource the empty text.
class IDOnlyCheckIdentifier final : public CheckIdentifier {
 public:
  explicit IDOnlyCheckIdentifier(check::ID checkID) : checkID_(std::move(checkID)) {}

  std::string ConfigSource() const override { return ""; }
  check::ID ID() const override { return checkID_; }
  std::string String() const override { return checkID_; }

 private:
  const check::ID checkID_;
};

std::shared_ptr<CheckIdentifier> NewCheckIdentifier(check::ID checkID);

// The check's two configuration documents: the instance and init_config
// given at registration.
using HandlerConfig = std::pair<integration::Data, integration::Data>;

class CheckHandler : public CheckIdentifier {
 public:
  // Gives up the check's current transaction.
  virtual void DiscardTransaction(std::string reason) = 0;
  // The documents given at registration, in that order.
  virtual HandlerConfig GetConfig() const = 0;
  // The persisted check state under `key`.
  virtual std::string GetState(std::string_view key) = 0;
  // "NonTransactionalCheckHandler" or "TransactionalCheckHandler".
  virtual std::string Name() const = 0;
  // Persists a check state value now.
  virtual void SetState(std::string_view key, std::string_view state) = 0;
  // A check state value to persist once the current transaction completes.
  virtual void SetTransactionState(std::string key, std::string state) = 0;
  // Begins a transaction; its ID, or the empty text when none was started.
  virtual std::string StartTransaction() = 0;
  // The check has submitted all data of its current transaction.
  virtual void StopTransaction() = 0;
  // The check run has ended.
  virtual void SubmitComplete() = 0;
  virtual void SubmitComponent(topology::Instance instance, topology::Component component) = 0;
  virtual void SubmitDelete(topology::Instance instance, std::string topologyElementID) = 0;
  // An event of the check (plain and topology events alike).
  virtual void SubmitEvent(metrics::Event event) = 0;
  virtual void SubmitHealthCheckData(healthdata::Stream stream, healthdata::CheckData data) = 0;
  virtual void SubmitHealthStartSnapshot(healthdata::Stream stream, int64_t intervalSeconds, int64_t expirySeconds) = 0;
  virtual void SubmitHealthStopSnapshot(healthdata::Stream stream) = 0;
  virtual void SubmitRawMetricsData(telemetry::RawMetrics rawMetric) = 0;
  virtual void SubmitRelation(topology::Instance instance, topology::Relation relation) = 0;
  virtual void SubmitStartSnapshot(topology::Instance instance) = 0;
  virtual void SubmitStopSnapshot(topology::Instance instance) = 0;

  // Ends what the handler runs of its own and returns once it has ended;
  // later submissions are dropped. A handler that runs nothing of its own
  // (one need not own a thread) has nothing to do. The manager calls it on
  // every handler it replaces or forgets.
  virtual void Stop() {}
};

// What both handler kinds share: the identity, answered by the identifier
// given at creation, and the two documents, kept only to be handed to the
// handler that replaces this one.
class CheckHandlerBase : public CheckHandler {
 public:
  CheckHandlerBase(std::shared_ptr<CheckIdentifier> identifier, integration::Data config, integration::Data initConfig)
      : identifier_(std::move(identifier)), config_(std::move(config)), initConfig_(std::move(initConfig)) {}

  std::string ConfigSource() const override { return identifier_->ConfigSource(); }
  check::ID ID() const override { return identifier_->ID(); }
  std::string String() const override { return identifier_->String(); }
  HandlerConfig GetConfig() const override { return {config_, initConfig_}; }

 private:
  const std::shared_ptr<CheckIdentifier> identifier_;
  const integration::Data config_;
  const integration::Data initConfig_;
};

// A handler that passes every submission on at once. It owns no thread.
std::shared_ptr<CheckHandler> MakeNonTransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                               integration::Data config, integration::Data initConfig);
// A transactional handler with its task started, working with the
// process-wide transaction manager, transactional batcher and check state
// storage.
std::shared_ptr<CheckHandler> NewTransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                           integration::Data config, integration::Data initConfig);

// ---- The check manager ----------------------------------------------------------

struct Config {
  bool CheckTransactionalityEnabled = true;  // check_transactionality_enabled
};

// The setting from `cfg` (config::Global() without one).
Config GetCheckManagerConfig(const config::Config& cfg);
Config GetCheckManagerConfig();

// Keeps one handler per check ID.
class CheckManager {
 public:
  virtual ~CheckManager() = default;

  // The check's handler; an unregistered check ID gets a new
  // non-transactional one. Null while the manager is not initialised.
  virtual std::shared_ptr<CheckHandler> GetCheckHandler(const check::ID& checkID) = 0;
  // Registers a new non-transactional handler for the identifier's check ID
  // in place of any handler it had (which is stopped). Null while the
  // manager is not initialised.
  virtual std::shared_ptr<CheckHandler> RegisterCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                             integration::Data config,
                                                             integration::Data initConfig) = 0;
  // Replaces the check's handler by a transactional one answering to the
  // same identity and returns it; null when transactionality is disabled or
  // the check ID has no handler.
  virtual std::shared_ptr<CheckHandler> MakeCheckHandlerTransactional(const check::ID& checkID) = 0;
  // Forgets (and stops) every handler and leaves the manager not
  // initialised; a later InitCheckManager makes a new manager.
  virtual void Stop() = 0;
};

// Creates and publishes the process-wide manager from the global
// configuration, once: later calls do nothing until its Stop.
void InitCheckManager();
// The process-wide manager. Before the first InitCheckManager it is one
// that is not initialised: its lookups log why and give no handler.
std::shared_ptr<CheckManager> GetCheckManager();

}  // namespace kelvane::collector::check::handler
