// Internals of the autodiscovery engine: the store, the template cache,
// the error statistics, the pollers and the engine itself, for the
// package and its tests.
//
//   Store s;
//   s.setLoadedConfig(cfg);
//   TemplateCache& tc = s.templateCache;
//   (void)tc.Set(tpl);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/autodiscovery/autoconfig.h"
#include "pkg/status/health/health.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/timer_service.h"

namespace kelvane::autodiscovery {

// Templates indexed by AD identifier.
class TemplateCache {
 public:
  // "template has no AD identifiers, unable to store it in the cache".
  util::Error Set(const integration::Config& tpl);
  // "AD id %s not found in cache".
  [[nodiscard]] std::expected<std::vector<integration::Config>, util::Error> Get(const std::string& adID) const;
  // "template not found in cache".
  util::Error Del(const integration::Config& tpl);
  std::map<std::string, std::vector<integration::Config>> GetUnresolvedTemplates() const;

 private:
  mutable util::SharedMutex m_;
  std::map<std::string, std::vector<std::string>> adIDToDigests_ GUARDED_BY(m_);
  std::map<std::string, std::vector<std::string>> digestToADId_ GUARDED_BY(m_);
  std::map<std::string, integration::Config> digestToTemplate_ GUARDED_BY(m_);
};

// The engine's memory. Lists of resolved configurations keep one entry per
// digest, and the entities of a service that went away leave the AD
// identifier sets, so nothing grows with churn.
class Store {
 public:
  void addConfigForService(const std::string& entity, const integration::Config& c);
  std::vector<integration::Config> removeConfigsForService(const std::string& entity);
  void addConfigForTemplate(const std::string& digest, const integration::Config& c);
  std::vector<integration::Config> removeConfigsForTemplate(const std::string& digest);
  void setTagsHashForService(const std::string& taggerEntity, const std::string& hash);
  std::string getTagsHashForService(const std::string& taggerEntity) const;
  void removeTagsHashForService(const std::string& taggerEntity);
  void setLoadedConfig(const integration::Config& c);
  void removeLoadedConfig(const integration::Config& c);
  void mapOverLoadedConfigs(const std::function<void(const std::map<std::string, integration::Config>&)>& fn) const;
  void setJMXMetricsForConfigName(const std::string& name, const integration::Data& metrics);
  std::optional<integration::Data> getJMXMetricsForConfigName(const std::string& name) const;
  void setServiceForEntity(listeners::ServicePtr svc, const std::string& entity);
  listeners::ServicePtr getServiceForEntity(const std::string& entity) const;
  // Also drops the entity from every AD identifier's set.
  void removeServiceForEntity(const std::string& entity);
  std::vector<listeners::ServicePtr> getServices() const;
  void setADIDForServices(const std::string& adID, const std::string& entity);
  // A copy of the set, and whether the identifier is known.
  std::pair<std::set<std::string>, bool> getServiceEntitiesForADID(const std::string& adID) const;
  // What a configuration delivered by a provider became when it was
  // scheduled (secrets resolved, default metrics added).
  void setScheduledForDelivered(const std::string& deliveredDigest, const integration::Config& scheduled);
  std::optional<integration::Config> takeScheduledForDelivered(const std::string& deliveredDigest);

  // Sizes, for tests of the bounds.
  size_t ADIDCountForTest() const;
  size_t ConfigsForServiceCountForTest(const std::string& entity) const;

  TemplateCache templateCache;

 private:
  using DigestedList = std::vector<std::pair<std::string, integration::Config>>;
  static void AddUnique(DigestedList& list, const integration::Config& c);

  mutable util::SharedMutex m_;
  std::map<std::string, DigestedList> serviceToConfigs_ GUARDED_BY(m_);
  std::map<std::string, std::string> serviceToTagsHash_ GUARDED_BY(m_);
  std::map<std::string, DigestedList> templateToConfigs_ GUARDED_BY(m_);
  std::map<std::string, integration::Config> loadedConfigs_ GUARDED_BY(m_);
  std::map<std::string, integration::Data> nameToJMXMetrics_ GUARDED_BY(m_);
  std::map<std::string, std::set<std::string>> adIDToServices_ GUARDED_BY(m_);
  std::map<std::string, std::set<std::string>> entityToADIDs_ GUARDED_BY(m_);
  std::map<std::string, listeners::ServicePtr> entityToService_ GUARDED_BY(m_);
  std::map<std::string, integration::Config> deliveredToScheduled_ GUARDED_BY(m_);
};

// The process-wide configuration errors and resolve warnings, published
// as the expvar map "autoconfig".
class ErrorStats {
 public:
  void setConfigError(const std::string& name, const std::string& err);
  void removeConfigError(const std::string& name);
  std::map<std::string, std::string> getConfigErrors() const;
  void setResolveWarning(const std::string& name, const std::string& warning);
  void removeResolveWarnings(const std::string& name);
  std::map<std::string, std::vector<std::string>> getResolveWarnings() const;

 private:
  mutable util::SharedMutex m_;
  std::map<std::string, std::string> config_ GUARDED_BY(m_);
  std::map<std::string, std::vector<std::string>> resolve_ GUARDED_BY(m_);
};
// Created (and published) on first use.
ErrorStats& Errors();

class AutoConfigImpl;

// One provider and its poll task.
class ConfigPoller {
 public:
  ConfigPoller(providers::ConfigProviderPtr provider, bool canPoll, util::Duration interval, bool trusted);
  ~ConfigPoller();

  void Start(AutoConfigImpl* engine, util::Clock& clock);
  void Stop();
  // The configurations a poll found new and gone; both empty when Collect
  // failed (the previous list stays).
  std::pair<std::vector<integration::Config>, std::vector<integration::Config>> collect(const util::Context& ctx);
  // Replaces the list (the full load); digests computed once here.
  void SetConfigs(std::vector<integration::Config> configs);
  void PollOnce(AutoConfigImpl* engine, const util::Context& ctx);

  const providers::ConfigProviderPtr provider;
  const bool canPoll;
  const util::Duration interval;
  const bool trusted;

 private:
  void Run(AutoConfigImpl* engine, util::Clock* clock);

  util::Mutex mu_;
  std::vector<integration::Config> configs_ GUARDED_BY(mu_);
  std::vector<std::string> digests_ GUARDED_BY(mu_);
  util::Chan<util::Signal> stop_;
  std::thread task_;
  std::atomic<bool> polling_{false};
};

class AutoConfigImpl final : public AutoConfig {
 public:
  AutoConfigImpl(scheduler::MetaScheduler* meta, AutoConfigOptions options);
  ~AutoConfigImpl() override;

  void AddConfigProvider(providers::ConfigProviderPtr provider, bool canPoll, util::Duration pollInterval,
                         bool trusted) override;
  void AddListeners(const std::vector<std::string>& names) override;
  void LoadAndRun() override;
  bool HasRunOnce() const override { return ranOnce_.load() == 1; }
  std::vector<integration::Config> GetAllConfigs() override;
  void AddScheduler(const std::string& name, scheduler::Scheduler* s, bool replay) override;
  void RemoveScheduler(const std::string& name) override;
  std::vector<integration::Config> LoadedConfigs() const override;
  void MapOverLoadedConfigs(
      const std::function<void(const std::map<std::string, integration::Config>&)>& fn) const override;
  std::map<std::string, std::vector<integration::Config>> GetUnresolvedTemplates() const override;
  std::map<std::string, std::map<std::string, providers::ErrorMsgSet>> GetAutodiscoveryErrors() const override;
  void Stop() override;

  // The engine's steps, shared with the pollers and the tests.
  std::vector<integration::Config> processNewConfig(integration::Config config, bool trusted);
  // Withdraws the list; configurations a provider delivered are mapped to
  // the form they were scheduled in.
  void processRemovedConfigs(const std::vector<integration::Config>& configs, bool delivered);
  void removeConfigTemplates(const std::vector<integration::Config>& configs);
  [[nodiscard]] std::expected<integration::Config, util::Error> decryptConfig(const integration::Config& c) const;
  std::vector<integration::Config> resolveTemplate(const integration::Config& tpl);
  [[nodiscard]] std::expected<integration::Config, util::Error> resolveTemplateForService(
      const integration::Config& tpl, listeners::Service& svc, const util::Context& ctx);
  void processNewService(const util::Context& ctx, const listeners::ServicePtr& svc);
  void processDelService(const listeners::ServicePtr& svc);
  void checkTagFreshness(const util::Context& ctx);
  scheduler::MetaScheduler& Meta() { return *scheduler_; }
  Store& StoreForTest() { return store_; }
  std::vector<std::shared_ptr<ConfigPoller>> PollersForTest() const { return Pollers(); }
  // The queues the listeners hand services over on.
  listeners::ServiceChan& NewServiceChanForTest() { return newService_; }
  listeners::ServiceChan& DelServiceChanForTest() { return delService_; }

 private:
  bool IsTrusted(const std::string& providerName) const;
  // One start attempt for every candidate; whether some remain.
  bool InitListenerCandidates() REQUIRES(m_);
  void RetryListenerCandidates() EXCLUDES(m_);
  void ServiceListening(util::Ticker ticker, const health::Handle& h);
  std::expected<listeners::ServiceTags, util::Error> Tags(const std::string& taggerEntity) const;
  static integration::Config ServiceConfig(listeners::Service& svc);
  std::vector<std::shared_ptr<ConfigPoller>> Pollers() const;

  AutoConfigOptions options_;
  util::Clock& clock_;
  scheduler::MetaScheduler* scheduler_;
  Store store_;

  util::Mutex m_ ACQUIRED_BEFORE(providersMu_);
  std::vector<listeners::ServiceListenerPtr> listeners_ GUARDED_BY(m_);
  std::map<std::string, listeners::ServiceListenerFactory> listenerCandidates_ GUARDED_BY(m_);
  util::TimerTask retryTask_ GUARDED_BY(m_);  // on the shared timer service
  bool retryRunning_ GUARDED_BY(m_) = false;
  bool stopped_ GUARDED_BY(m_) = false;

  // The poller list is read without `m_` by the full load.
  mutable util::Mutex providersMu_;
  std::vector<std::shared_ptr<ConfigPoller>> providers_ GUARDED_BY(providersMu_);
  std::map<std::string, bool> trusted_ GUARDED_BY(providersMu_);

  util::Chan<util::Signal> listenerStop_;
  listeners::ServiceChan newService_;
  listeners::ServiceChan delService_;
  std::thread listening_;
  std::atomic<uint32_t> ranOnce_{0};
};

}  // namespace kelvane::autodiscovery
