// The autodiscovery engine. It gathers integration configurations from
// config providers, learns about services from service listeners, turns
// templates into configurations for the services that match them,
// resolves secrets, and hands what becomes ready to the meta scheduler;
// what goes away is withdrawn the same way.
//
//   scheduler::MetaScheduler meta;
//   meta.Register("check", &checkScheduler);
//   auto ac = autodiscovery::NewAutoConfig(&meta);
//   ac->AddConfigProvider(fileProvider, /*canPoll=*/false, {}, /*trusted=*/true);
//   ac->AddListeners({"environment"});
//   ac->LoadAndRun();            // full load, one Schedule call
//   ...
//   ac->Stop();                  // once, at agent stop
//
// The expvar map "autoconfig" shows the configuration errors
// ("ConfigErrors") and the resolve warnings ("ResolveWarnings").
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/autodiscovery/listeners/service.h"
#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/autodiscovery/scheduler/scheduler.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::autodiscovery {

struct AutoConfigOptions {
  // `secret_backend_skip_checks`: configurations are scheduled with their
  // ENC[] handles untouched.
  bool secretBackendSkipChecks = false;
  // Resolves the ENC[] handles of one YAML document; secrets::Decrypt when
  // unset.
  std::function<std::expected<std::string, util::Error>(std::string_view doc, std::string_view origin)> decrypt;
  // The tags of a tagger entity at the checks cardinality and their hash;
  // no tags when unset.
  std::function<std::expected<listeners::ServiceTags, util::Error>(const std::string& taggerEntity)> tagger;
  // The interval used for a polled provider whose own is not above zero.
  util::Duration fallbackPollInterval = std::chrono::seconds(10);
  util::Duration tagFreshnessPeriod = std::chrono::seconds(15);
  util::Duration listenerRetryPeriod = std::chrono::seconds(30);
  util::Clock* clock = nullptr;  // the real clock when null
};

class AutoConfig {
 public:
  virtual ~AutoConfig() = default;

  // Wraps the provider in a poller; a polled one gets its own task. The
  // same provider twice: "Provider %s was already added, skipping...".
  // `trusted`: %%env_…%% and ENC[] are resolved in its templates.
  virtual void AddConfigProvider(providers::ConfigProviderPtr provider, bool canPoll, util::Duration pollInterval,
                                 bool trusted) = 0;
  // Starts the named listeners of the listener catalog; those that cannot
  // start yet are retried.
  virtual void AddListeners(const std::vector<std::string>& names) = 0;
  // Collects everything, schedules it in one call and sets the ran-once flag.
  virtual void LoadAndRun() = 0;
  virtual bool HasRunOnce() const = 0;
  // Collects and processes every provider's configurations; schedules nothing.
  virtual std::vector<integration::Config> GetAllConfigs() = 0;
  // Registers a scheduler; with `replay` it gets every loaded configuration
  // in one Schedule call.
  virtual void AddScheduler(const std::string& name, scheduler::Scheduler* s, bool replay) = 0;
  virtual void RemoveScheduler(const std::string& name) = 0;
  virtual std::vector<integration::Config> LoadedConfigs() const = 0;
  virtual void MapOverLoadedConfigs(
      const std::function<void(const std::map<std::string, integration::Config>&)>& fn) const = 0;
  // The templates of the template cache by their AD identifiers joined with ",".
  virtual std::map<std::string, std::vector<integration::Config>> GetUnresolvedTemplates() const = 0;
  // Provider name -> the errors the provider reports; silent providers are left out.
  virtual std::map<std::string, std::map<std::string, providers::ErrorMsgSet>> GetAutodiscoveryErrors() const = 0;
  // Ends the poll, service-listening and retry tasks, stops the schedulers
  // and the listeners. Once.
  virtual void Stop() = 0;
};

// `meta` must outlive the engine.
std::unique_ptr<AutoConfig> NewAutoConfig(scheduler::MetaScheduler* meta, AutoConfigOptions options = {});

// Configuration files that failed to load, by check name (a copy).
std::map<std::string, std::string> GetConfigErrors();
// Warnings of templates that could not be resolved, by template name (a copy).
std::map<std::string, std::vector<std::string>> GetResolveWarnings();

}  // namespace kelvane::autodiscovery
