#include "pkg/autodiscovery/autoconfig.h"

#include <unordered_set>

#include "pkg/autodiscovery/autoconfig_impl.h"
#include "pkg/autodiscovery/configresolver/configresolver.h"
#include "pkg/autodiscovery/providers/file.h"
#include "pkg/secrets/secrets.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/log.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/yaml.h"

namespace kelvane::autodiscovery {
namespace {

bool IsTrue(const util::YamlNode* n) {
  if (n == nullptr || !n->IsScalar()) return false;
  auto s = util::ResolveYamlScalar(*n);
  return s.type == util::YamlScalar::Type::Bool && s.b;
}

// A JMX configuration whose init_config asks for the default metrics.
bool CollectDefaultMetrics(const integration::Config& c) {
  auto init = util::ParseYaml(c.InitConfig.str());
  if (!init || !init->IsMap()) return false;
  if (!IsTrue(init->Find("collect_default_metrics"))) return false;
  if (IsTrue(init->Find("is_jmx"))) return true;
  if (auto loader = init->Find("loader"); loader != nullptr && loader->IsScalar() && loader->scalar() == "jmx") {
    return true;
  }
  for (const auto& i : c.Instances) {
    auto doc = util::ParseYaml(i.str());
    if (doc && doc->IsMap() && IsTrue(doc->Find("is_jmx"))) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<AutoConfig> NewAutoConfig(scheduler::MetaScheduler* meta, AutoConfigOptions options) {
  return std::make_unique<AutoConfigImpl>(meta, std::move(options));
}

// --- the engine ---

AutoConfigImpl::AutoConfigImpl(scheduler::MetaScheduler* meta, AutoConfigOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : util::RealClock()),
      scheduler_(meta) {
  if (!options_.decrypt) options_.decrypt = secrets::Decrypt;
  (void)Errors();  // publishes "autoconfig"
  // The ticker before the health handle: the clock's timers then outlive
  // the health catalog at process exit.
  util::Ticker ticker = clock_.NewTicker(options_.tagFreshnessPeriod);
  health::Handle h = health::RegisterLiveness("ad-servicelistening");
  auto t = std::make_shared<util::Ticker>(std::move(ticker));
  listening_ = util::StartThread("ad-listening", [this, t, h] { ServiceListening(std::move(*t), h); });
}

AutoConfigImpl::~AutoConfigImpl() { Stop(); }

std::vector<std::shared_ptr<ConfigPoller>> AutoConfigImpl::Pollers() const {
  util::MutexLock lock(providersMu_);
  return providers_;
}

bool AutoConfigImpl::IsTrusted(const std::string& providerName) const {
  util::MutexLock lock(providersMu_);
  auto it = trusted_.find(providerName);
  return it != trusted_.end() && it->second;
}

void AutoConfigImpl::AddConfigProvider(providers::ConfigProviderPtr provider, bool canPoll, util::Duration pollInterval,
                                       bool trusted) {
  util::MutexLock lock(m_);
  if (stopped_) return;
  std::shared_ptr<ConfigPoller> poller;
  {
    util::MutexLock plock(providersMu_);
    for (const auto& p : providers_) {
      if (p->provider == provider) {
        log::Warnf("Provider %s was already added, skipping...", provider->String());
        return;
      }
    }
    if (canPoll && pollInterval <= util::Duration::zero()) {
      log::Warnf("Invalid %s: %v should be > 0, fallback on %v", provider->String() + " poll interval",
                 util::FormatDuration(pollInterval), util::FormatDuration(options_.fallbackPollInterval));
      pollInterval = options_.fallbackPollInterval;
    }
    poller = std::make_shared<ConfigPoller>(provider, canPoll, pollInterval, trusted);
    providers_.push_back(poller);
    trusted_[provider->String()] = trusted;
  }
  poller->Start(this, clock_);
}

void AutoConfigImpl::LoadAndRun() {
  auto all = GetAllConfigs();
  scheduler_->Schedule(all);
  ranOnce_.exchange(1);
  log::Debug("LoadAndRun done.");
}

std::vector<integration::Config> AutoConfigImpl::GetAllConfigs() {
  std::vector<integration::Config> out;
  for (const auto& p : Pollers()) {
    auto got = p->provider->Collect(util::Background());
    if (!got) {
      // The previous list stays: an outage withdraws nothing.
      log::Debugf("Unexpected error returned when collecting configurations from provider %v: %v",
                  p->provider->String(), got.error());
      continue;
    }
    std::vector<integration::Config> configs = std::move(*got);
    if (auto* file = dynamic_cast<providers::FileConfigProvider*>(p->provider.get())) {
      std::vector<integration::Config> kept;
      for (auto& c : configs) {
        if (c.MetricConfig) {
          store_.setJMXMetricsForConfigName(c.Name, *c.MetricConfig);
          continue;
        }
        Errors().removeConfigError(c.Name);
        kept.push_back(std::move(c));
      }
      for (const auto& [name, err] : file->Errors()) Errors().setConfigError(name, err);
      configs = std::move(kept);
    }
    p->SetConfigs(configs);
    for (auto& c : configs) {
      c.Provider = p->provider->String();
      auto processed = processNewConfig(std::move(c), p->trusted);
      for (auto& r : processed) out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<integration::Config> AutoConfigImpl::processNewConfig(integration::Config config, bool trusted) {
  // The digest the provider's later lists carry, before anything changes.
  const std::string delivered = config.IsTemplate() ? std::string() : config.Digest();
  if (CollectDefaultMetrics(config)) {
    if (auto metrics = store_.getJMXMetricsForConfigName(config.Name); !metrics) {
      log::Infof("%s doesn't have an additional metric configuration file: not collecting default metrics",
                 config.Name);
    } else if (auto err = config.AddMetrics(*metrics)) {
      log::Infof("Unable to add default metrics to collect to %s check: %s", config.Name, err);
    }
  }
  if (config.IsTemplate()) {
    if (auto err = store_.templateCache.Set(config)) {
      log::Errorf("Unable to store Check configuration in the cache: %s", err);
    }
    auto resolved = resolveTemplate(config);
    if (resolved.empty()) {
      const std::string msg = util::Sprintf("Can't resolve the template for %s at this moment.", config.Name);
      Errors().setResolveWarning(config.Name, msg);
      log::Debug(msg);
    }
    return resolved;
  }
  integration::Config ready;
  if (!trusted && configresolver::HasEnvOrSecretReferences(config)) {
    log::Warnf("Configuration %s of provider %s is not trusted: its secrets are left as written", config.Name,
               config.Provider);
    ready = std::move(config);
  } else {
    auto decrypted = decryptConfig(config);
    if (!decrypted) {
      log::Errorf("Dropping conf for '%s': %s", config.Name, decrypted.error());
      return {};
    }
    ready = std::move(*decrypted);
  }
  store_.setLoadedConfig(ready);
  store_.setScheduledForDelivered(delivered, ready);
  return {ready};
}

std::expected<integration::Config, util::Error> AutoConfigImpl::decryptConfig(const integration::Config& c) const {
  if (options_.secretBackendSkipChecks) {
    log::Tracef("'secret_backend_skip_checks' is enabled, not decrypting configuration %q", c.Name);
    return c;
  }
  integration::Config out = c;
  auto pass = [&](integration::Data& d, std::string_view what) -> util::Error {
    auto r = options_.decrypt(d.str(), c.Name);
    if (!r) return util::Errorf("error while decrypting secrets %s: %s", what, r.error());
    d = integration::Data(std::move(*r));
    return {};
  };
  if (auto err = pass(out.InitConfig, "in 'init_config'")) return std::unexpected(err);
  for (auto& i : out.Instances) {
    if (auto err = pass(i, "in an instance")) return std::unexpected(err);
  }
  if (out.MetricConfig) {
    if (auto err = pass(*out.MetricConfig, "in 'metrics'")) return std::unexpected(err);
  }
  if (out.LogsConfig) {
    if (auto err = pass(*out.LogsConfig, "'logs'")) return std::unexpected(err);
  }
  return out;
}

void AutoConfigImpl::processRemovedConfigs(const std::vector<integration::Config>& configs, bool delivered) {
  std::vector<integration::Config> scheduled;
  scheduled.reserve(configs.size());
  for (const auto& c : configs) {
    std::optional<integration::Config> mapped;
    if (delivered) mapped = store_.takeScheduledForDelivered(c.Digest());
    scheduled.push_back(mapped ? std::move(*mapped) : c);
  }
  scheduler_->Unschedule(scheduled);
  for (const auto& c : scheduled) store_.removeLoadedConfig(c);
}

void AutoConfigImpl::removeConfigTemplates(const std::vector<integration::Config>& configs) {
  for (const auto& c : configs) {
    if (!c.IsTemplate()) continue;
    auto resolved = store_.removeConfigsForTemplate(c.Digest());
    processRemovedConfigs(resolved, false);
    if (auto err = store_.templateCache.Del(c)) log::Debugf("Could not delete template: %v", err);
  }
}

std::vector<integration::Config> AutoConfigImpl::resolveTemplate(const integration::Config& tpl) {
  std::map<std::string, integration::Config> byDigest;
  for (const auto& id : tpl.ADIdentifiers) {
    auto [entities, known] = store_.getServiceEntitiesForADID(id);
    if (!known) {
      const std::string msg = util::Sprintf("No service found with this AD identifier: %s", id);
      Errors().setResolveWarning(tpl.Name, msg);
      log::Debug(msg);
      continue;
    }
    for (const auto& e : entities) {
      auto svc = store_.getServiceForEntity(e);
      if (!svc) {
        log::Warnf("Service %s was removed before we could resolve its config", e);
        continue;
      }
      auto r = resolveTemplateForService(tpl, *svc, util::Background());
      if (r) byDigest[r->Digest()] = std::move(*r);
    }
  }
  std::vector<integration::Config> out;
  for (auto& [d, c] : byDigest) out.push_back(std::move(c));
  return out;
}

std::expected<integration::Config, util::Error> AutoConfigImpl::resolveTemplateForService(
    const integration::Config& tpl, listeners::Service& svc, const util::Context& ctx) {
  // Environment variables and secrets are resolved in the template's own
  // text, before any service value goes in, and only for trusted providers.
  const bool trusted = IsTrusted(tpl.Provider);
  integration::Config own = tpl;
  if (!trusted && configresolver::HasEnvOrSecretReferences(tpl)) {
    log::Warnf("Template %s of provider %s is not trusted: its environment variables and secrets are left as written",
               tpl.Name, tpl.Provider);
  }
  if (trusted) {
    auto decrypted = decryptConfig(tpl);
    if (!decrypted) {
      return std::unexpected(log::Warnf("error decrypting secrets in config %s for service %s: %v", tpl.Name,
                                        svc.GetEntity(), decrypted.error()));
    }
    own = std::move(*decrypted);
  }
  auto r = configresolver::Resolve(own, svc, {.resolveEnv = trusted, .ctx = ctx});
  if (!r) {
    util::Error err =
        util::Errorf("error resolving template %s for service %s: %v", tpl.Name, svc.GetEntity(), r.error());
    Errors().setResolveWarning(tpl.Name, err.message());
    log::Warn(err.message());
    return std::unexpected(err);
  }
  store_.setLoadedConfig(r->config);
  store_.addConfigForService(svc.GetEntity(), r->config);
  store_.addConfigForTemplate(tpl.Digest(), r->config);
  store_.setTagsHashForService(svc.GetTaggerEntity(), r->tagsHash);
  Errors().removeResolveWarnings(tpl.Name);
  return std::move(r->config);
}

void AutoConfigImpl::AddScheduler(const std::string& name, scheduler::Scheduler* s, bool replay) {
  util::MutexLock lock(m_);
  scheduler_->Register(name, s);
  if (replay) s->Schedule(LoadedConfigs());
}

void AutoConfigImpl::RemoveScheduler(const std::string& name) { scheduler_->Deregister(name); }

std::vector<integration::Config> AutoConfigImpl::LoadedConfigs() const {
  std::vector<integration::Config> out;
  store_.mapOverLoadedConfigs([&](const std::map<std::string, integration::Config>& m) {
    out.reserve(m.size());
    for (const auto& [d, c] : m) out.push_back(c);
  });
  return out;
}

void AutoConfigImpl::MapOverLoadedConfigs(
    const std::function<void(const std::map<std::string, integration::Config>&)>& fn) const {
  store_.mapOverLoadedConfigs(fn);
}

std::map<std::string, std::vector<integration::Config>> AutoConfigImpl::GetUnresolvedTemplates() const {
  return store_.templateCache.GetUnresolvedTemplates();
}

std::map<std::string, std::map<std::string, providers::ErrorMsgSet>> AutoConfigImpl::GetAutodiscoveryErrors() const {
  std::map<std::string, std::map<std::string, providers::ErrorMsgSet>> out;
  for (const auto& p : Pollers()) {
    auto errs = p->provider->GetConfigErrors();
    if (!errs.empty()) out[p->provider->String()] = std::move(errs);
  }
  return out;
}

void AutoConfigImpl::Stop() {
  util::TimerTask retry;
  {
    util::MutexLock lock(m_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& p : Pollers()) p->Stop();
    listenerStop_.Close();
    if (listening_.joinable()) listening_.join();
    // Nobody takes services any more: a listener handing one over gives up.
    newService_.Close();
    delService_.Close();
    scheduler_->Stop();
    // The retry task may be waiting for `m_`: it is stopped once `m_` is
    // let go; if it gets `m_` first it sees the stop and starts nothing.
    retry = std::move(retryTask_);
    for (auto& l : listeners_) l->Stop();
  }
  retry.Stop();
}

// --- listeners and service listening ---

void AutoConfigImpl::AddListeners(const std::vector<std::string>& names) {
  util::MutexLock lock(m_);
  if (stopped_) return;
  for (const auto& name : names) {
    if (const auto* factory = listeners::LookupFactory(name)) {
      log::Debugf("Listener %s was registered", name);
      listenerCandidates_[name] = *factory;
    } else {
      log::Warnf("Listener %s was not registered", name);
    }
  }
  if (!InitListenerCandidates() || retryRunning_) return;
  retryRunning_ = true;
  // A previous task stopped itself and no longer needs `m_`.
  retryTask_ = util::Timers().Every(clock_, options_.listenerRetryPeriod, [this] { RetryListenerCandidates(); });
}

bool AutoConfigImpl::InitListenerCandidates() {
  for (auto it = listenerCandidates_.begin(); it != listenerCandidates_.end();) {
    const std::string& name = it->first;
    auto l = it->second();
    if (!l) {
      if (retry::IsErrWillRetry(l.error())) {
        log::Infof("%s listener cannot start, will retry: %s", name, l.error());
        ++it;
      } else {
        log::Errorf("%s listener cannot start: %s", name, l.error());
        it = listenerCandidates_.erase(it);
      }
      continue;
    }
    log::Infof("%s listener successfully started", name);
    (*l)->Listen(&newService_, &delService_);
    listeners_.push_back(std::move(*l));
    it = listenerCandidates_.erase(it);
  }
  return !listenerCandidates_.empty();
}

void AutoConfigImpl::RetryListenerCandidates() {
  util::MutexLock lock(m_);
  if (stopped_ || !InitListenerCandidates()) {
    retryRunning_ = false;
    retryTask_.Stop();  // from inside its call: returns at once
  }
}

std::expected<listeners::ServiceTags, util::Error> AutoConfigImpl::Tags(const std::string& taggerEntity) const {
  if (!options_.tagger) return listeners::ServiceTags{};
  return options_.tagger(taggerEntity);
}

integration::Config AutoConfigImpl::ServiceConfig(listeners::Service& svc) {
  integration::Config c;
  c.Entity = svc.GetEntity();
  c.TaggerEntity = svc.GetTaggerEntity();
  c.CreationTime = svc.GetCreationTime();
  c.MetricsExcluded = svc.HasFilter("MetricsFilter");
  c.LogsExcluded = svc.HasFilter("LogsFilter");
  c.LogsConfig = integration::Data("");
  return c;
}

void AutoConfigImpl::ServiceListening(util::Ticker ticker, const health::Handle& h) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  for (bool done = false; !done;) {
    util::Select()
        .Recv(listenerStop_, [&] { done = true; })
        .Recv(h.C(),
              [&](std::optional<util::Time> deadline) {
                if (!deadline) return;
                cancel();
                std::tie(ctx, cancel) = util::WithDeadline(util::Background(), *deadline);
              })
        .Recv(newService_,
              [&](std::optional<listeners::ServicePtr> s) {
                if (s && *s) processNewService(ctx, *s);
              })
        .Recv(delService_,
              [&](std::optional<listeners::ServicePtr> s) {
                if (s && *s) processDelService(*s);
              })
        .Recv(ticker.C(), [&] { checkTagFreshness(ctx); })
        .Wait();
  }
  (void)h.Deregister();  // best effort: the engine is stopping
  cancel();
  ticker.Stop();
}

void AutoConfigImpl::processNewService(const util::Context& ctx, const listeners::ServicePtr& svc) {
  const std::string entity = svc->GetEntity();
  store_.setServiceForEntity(svc, entity);
  auto tags = Tags(svc->GetTaggerEntity());
  store_.setTagsHashForService(svc->GetTaggerEntity(), tags ? tags->hash : std::string());
  auto ids = svc->GetADIdentifiers(ctx);
  if (!ids) {
    log::Errorf("Failed to get AD identifiers for service %s, it will not be monitored - %s", entity, ids.error());
    return;
  }
  // A template reached through two of the service's identifiers is
  // resolved once.
  std::vector<integration::Config> templates;
  std::unordered_set<std::string> seen;
  for (const auto& id : *ids) {
    store_.setADIDForServices(id, entity);
    auto found = store_.templateCache.Get(id);
    if (!found) {
      log::Debugf("Unable to fetch templates from the cache: %v", found.error());
      continue;
    }
    for (auto& t : *found) {
      if (seen.insert(t.Digest()).second) templates.push_back(std::move(t));
    }
  }
  for (const auto& t : templates) {
    auto r = resolveTemplateForService(t, *svc, ctx);
    if (r) scheduler_->Schedule({*r});
  }
  scheduler_->Schedule({ServiceConfig(*svc)});
}

void AutoConfigImpl::processDelService(const listeners::ServicePtr& svc) {
  const std::string entity = svc->GetEntity();
  store_.removeServiceForEntity(entity);
  processRemovedConfigs(store_.removeConfigsForService(entity), false);
  store_.removeTagsHashForService(svc->GetTaggerEntity());
  scheduler_->Unschedule({ServiceConfig(*svc)});
}

void AutoConfigImpl::checkTagFreshness(const util::Context& ctx) {
  std::vector<listeners::ServicePtr> changed;
  for (const auto& svc : store_.getServices()) {
    const std::string te = svc->GetTaggerEntity();
    auto fresh = Tags(te);
    const std::string hash = fresh ? fresh->hash : std::string();
    if (store_.getTagsHashForService(te) != hash) {
      store_.setTagsHashForService(te, hash);
      changed.push_back(svc);
    }
  }
  for (const auto& svc : changed) {
    log::Debugf("Tags changed for service %s, rescheduling associated checks if any", svc->GetTaggerEntity());
    processDelService(svc);
    processNewService(ctx, svc);
  }
}

// --- pollers ---

ConfigPoller::ConfigPoller(providers::ConfigProviderPtr p, bool poll, util::Duration every, bool trust)
    : provider(std::move(p)), canPoll(poll), interval(every), trusted(trust) {}

ConfigPoller::~ConfigPoller() { Stop(); }

void ConfigPoller::Start(AutoConfigImpl* engine, util::Clock& clock) {
  if (!canPoll || polling_.exchange(true)) return;
  task_ = util::StartThread("ad-config-poll", [this, engine, c = &clock] { Run(engine, c); });
}

void ConfigPoller::Stop() {
  if (!polling_.exchange(false)) return;
  stop_.Close();
  if (task_.joinable()) task_.join();
}

void ConfigPoller::Run(AutoConfigImpl* engine, util::Clock* clock) {
  health::Handle h = health::RegisterLiveness("ad-config-provider-" + provider->String());
  auto [ctx, cancel] = util::WithCancel(util::Background());
  util::Ticker ticker = clock->NewTicker(interval);
  for (bool done = false; !done;) {
    util::Select()
        .Recv(ticker.C(), [&] { PollOnce(engine, ctx); })
        .Recv(stop_, [&] { done = true; })
        .Recv(h.C(),
              [&](std::optional<util::Time> deadline) {
                if (!deadline) return;
                cancel();
                std::tie(ctx, cancel) = util::WithDeadline(util::Background(), *deadline);
              })
        .Wait();
  }
  (void)h.Deregister();  // best effort: the poller is stopping
  cancel();
  ticker.Stop();
}

void ConfigPoller::SetConfigs(std::vector<integration::Config> configs) {
  std::vector<std::string> digests;
  digests.reserve(configs.size());
  for (const auto& c : configs) digests.push_back(c.Digest());
  util::MutexLock lock(mu_);
  configs_ = std::move(configs);
  digests_ = std::move(digests);
}

std::pair<std::vector<integration::Config>, std::vector<integration::Config>> ConfigPoller::collect(
    const util::Context& ctx) {
  auto got = provider->Collect(ctx);
  if (!got) {
    log::Errorf("Unable to collect configurations from provider %s: %s", provider->String(), got.error());
    return {};
  }
  std::vector<std::string> digests;
  digests.reserve(got->size());
  for (const auto& c : *got) digests.push_back(c.Digest());
  const std::unordered_set<std::string> fresh(digests.begin(), digests.end());

  util::MutexLock lock(mu_);
  const std::unordered_set<std::string> previous(digests_.begin(), digests_.end());
  std::vector<integration::Config> added, removed;
  for (size_t i = 0; i < got->size(); ++i) {
    if (!previous.contains(digests[i])) added.push_back((*got)[i]);
  }
  for (size_t i = 0; i < configs_.size(); ++i) {
    if (!fresh.contains(digests_[i])) removed.push_back(configs_[i]);
  }
  configs_ = std::move(*got);
  digests_ = std::move(digests);
  return {std::move(added), std::move(removed)};
}

void ConfigPoller::PollOnce(AutoConfigImpl* engine, const util::Context& ctx) {
  const std::string name = provider->String();
  log::Tracef("Polling %s config provider", name);
  auto upToDate = provider->IsUpToDate(ctx);
  if (!upToDate) log::Errorf("Cache processing of %v configuration provider failed: %v", name, upToDate.error());
  if (upToDate.value_or(false)) {
    log::Debugf("No modifications in the templates stored in %v configuration provider", name);
    return;
  }
  auto [added, removed] = collect(ctx);
  if (added.empty() && removed.empty()) {
    log::Debugf("%v provider: no configuration change", name);
    return;
  }
  log::Infof("%v provider: collected %d new configurations, removed %d", name, added.size(), removed.size());
  if (!removed.empty()) {
    engine->processRemovedConfigs(removed, true);
    engine->removeConfigTemplates(removed);
  }
  for (auto& c : added) {
    c.Provider = name;
    engine->Meta().Schedule(engine->processNewConfig(std::move(c), trusted));
  }
}

}  // namespace kelvane::autodiscovery
