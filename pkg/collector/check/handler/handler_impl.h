// The check manager and the non-transactional handler behind handler.h,
// for the package and its tests.
//
//   handler::CheckManagerImpl m(handler::Config{.CheckTransactionalityEnabled = true});
//   m.SetTransactionalFactoryForTest([](auto id, auto c, auto i) { return MakeFake(id); });
//   auto h = m.GetCheckHandler("check:1");
//   handler::SetCheckManagerForTest(std::make_shared<handler::CheckManagerImpl>(cfg));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/collector/check/handler/handler.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::collector::check::state {
class CheckStateAPI;
}  // namespace kelvane::collector::check::state

namespace kelvane::collector::check::handler {

// "CheckManager not initialized, initialize it using handler.InitCheckManager()"
extern const std::string_view kNotInitialized;

// Makes a handler from an identifier and the two documents.
using HandlerFactory = std::function<std::shared_ptr<CheckHandler>(std::shared_ptr<CheckIdentifier>, integration::Data,
                                                                   integration::Data)>;

class CheckManagerImpl final : public CheckManager {
 public:
  // An initialised manager with an empty map.
  explicit CheckManagerImpl(Config config);
  // `initialised` false: the manager that stands in before the first
  // InitCheckManager.
  CheckManagerImpl(Config config, bool initialised);
  // Stops the handlers it still holds.
  ~CheckManagerImpl() override;
  CheckManagerImpl(const CheckManagerImpl&) = delete;
  CheckManagerImpl& operator=(const CheckManagerImpl&) = delete;

  std::shared_ptr<CheckHandler> GetCheckHandler(const check::ID& checkID) override EXCLUDES(mu_);
  std::shared_ptr<CheckHandler> RegisterCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                     integration::Data config, integration::Data initConfig) override
      EXCLUDES(mu_);
  std::shared_ptr<CheckHandler> MakeCheckHandlerTransactional(const check::ID& checkID) override EXCLUDES(mu_);
  void Stop() override EXCLUDES(mu_);

  const Config& config() const { return config_; }
  bool Initialised() const EXCLUDES(mu_);
  // Handlers in the map.
  size_t Size() const EXCLUDES(mu_);

  // Runs at each Stop, after the map is emptied (the process-wide manager
  // re-arms InitCheckManager through it). Set before the manager is shared.
  void SetOnStop(std::function<void()> fn) { onStop_ = std::move(fn); }
  // What makes the transactional handlers (default NewTransactionalCheckHandler).
  void SetTransactionalFactoryForTest(HandlerFactory factory) EXCLUDES(mu_);

 private:
  // Makes and stores a non-transactional handler; returns it and the
  // handler it replaced, if any.
  std::shared_ptr<CheckHandler> registerNonTransactionalCheckHandler(std::shared_ptr<CheckIdentifier> identifier,
                                                                     integration::Data config,
                                                                     integration::Data initConfig,
                                                                     std::shared_ptr<CheckHandler>* replaced)
      REQUIRES(mu_);

  const Config config_;
  mutable util::Mutex mu_;
  bool initialised_ GUARDED_BY(mu_);
  std::map<check::ID, std::shared_ptr<CheckHandler>> checkHandlers_ GUARDED_BY(mu_);
  HandlerFactory transactionalFactory_ GUARDED_BY(mu_);
  std::function<void()> onStop_;
};

// Makes GetCheckManager return `manager`; null puts back a manager that is
// not initialised, so that InitCheckManager creates a new one.
void SetCheckManagerForTest(std::shared_ptr<CheckManager> manager);

// ---- The non-transactional handler -----------------------------------------------

// Passes each submission on, in the caller's thread: topology, health and
// raw metrics to the process-wide topology batcher, events to the check's
// sender, states to the check state storage. A transaction request makes
// the check transactional.
class NonTransactionalCheckHandler final : public CheckHandlerBase {
 public:
  using CheckHandlerBase::CheckHandlerBase;

  void DiscardTransaction(std::string reason) override;
  std::string GetState(std::string_view key) override;
  std::string Name() const override { return "NonTransactionalCheckHandler"; }
  void SetState(std::string_view key, std::string_view state) override;
  void SetTransactionState(std::string key, std::string state) override;
  std::string StartTransaction() override;
  void StopTransaction() override;
  void SubmitComplete() override;
  void SubmitComponent(topology::Instance instance, topology::Component component) override;
  void SubmitDelete(topology::Instance instance, std::string topologyElementID) override;
  void SubmitEvent(metrics::Event event) override;
  void SubmitHealthCheckData(healthdata::Stream stream, healthdata::CheckData data) override;
  void SubmitHealthStartSnapshot(healthdata::Stream stream, int64_t intervalSeconds, int64_t expirySeconds) override;
  void SubmitHealthStopSnapshot(healthdata::Stream stream) override;
  void SubmitRawMetricsData(telemetry::RawMetrics rawMetric) override;
  void SubmitRelation(topology::Instance instance, topology::Relation relation) override;
  void SubmitStartSnapshot(topology::Instance instance) override;
  void SubmitStopSnapshot(topology::Instance instance) override;
};

// The folder of a check's states in the check state storage: the check
// name, the part of the check ID before its first colon.
std::string StateCheckName(const CheckIdentifier& check);

// GetState of the check state storage `states` (null: not initialised) for
// `check`, with the error and info lines both handler kinds log; "{}" when
// it fails.
std::string ReadCheckState(const CheckIdentifier& check, const std::shared_ptr<state::CheckStateAPI>& states,
                           std::string_view key);

}  // namespace kelvane::collector::check::handler
