/*
 * Turns autodiscovery configurations into entries of two shared registries and takes them out
 * again. A configuration with a provider is parsed into log sources; one with only an entity
 * becomes a service. Both paths split entities with `parseEntity`, and the identifier it yields is
 * what later finds the sources to remove. One mutex guards the process-wide current scheduler,
 * which the create, get and clear functions share.
 */
#include "pkg/logs/scheduler/scheduler.h"

#include <yaml-cpp/yaml.h>

#include <atomic>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::scheduler {

namespace {

// Created on first use; callers hold `CurrentMu()` while they touch the returned reference.
std::shared_ptr<Scheduler>& Current() {
  static std::shared_ptr<Scheduler> s;
  return s;
}
std::mutex& CurrentMu() {
  static std::mutex mu;
  return mu;
}

// Keeps 1 and maps every other value to 0, so a creation time of 7 gives 0.
int64_t ServiceCreationTime(int64_t c) { return c == 1 ? 1 : 0; }

// The `service` of the init_config section.
std::expected<std::string, util::Error> InitService(const integration::Config& cfg) {
  // No init_config, or one without a scalar `service`, yields an empty string rather than an
  // error; only text that fails to load or convert is an error.
  if (cfg.InitConfig.empty()) return std::string();
  try {
    YAML::Node n = YAML::Load(cfg.InitConfig.str());
    if (n.IsMap() && n["service"] && n["service"].IsScalar()) return n["service"].as<std::string>();
    return std::string();
  } catch (const std::exception& e) {
    return std::unexpected(util::Error(e.what()));
  }
}

}  // namespace

std::expected<std::pair<std::string, std::string>, util::Error> parseEntity(const std::string& entity) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = entity.find("://", start);
    if (pos == std::string::npos) {
      parts.push_back(entity.substr(start));
      break;
    }
    parts.push_back(entity.substr(start, pos - start));
    start = pos + 3;
  }
  if (parts.size() != 2) return std::unexpected(util::Errorf("entity is malformed : %v", entity));
  return std::make_pair(parts[0], parts[1]);
}

std::expected<std::shared_ptr<service::Service>, util::Error> toService(const integration::Config& cfg) {
  auto e = parseEntity(cfg.Entity);
  if (!e) return std::unexpected(e.error());
  return std::make_shared<service::Service>(e->first, e->second, ServiceCreationTime(cfg.CreationTime));
}

std::string configName(const integration::Config& cfg) {
  if (!cfg.Name.empty()) return cfg.Name;
  auto s = toService(cfg);
  if (s) return (*s)->Type;
  return cfg.Provider;
}

// An unsupported provider, unparsable section, bad init_config or malformed entity fails the whole
// configuration. An entry that parses but does not validate fails alone and is still returned.
std::expected<std::vector<std::shared_ptr<config::LogSource>>, util::Error> toSources(const integration::Config& cfg) {
  const std::string data = cfg.LogsConfig ? cfg.LogsConfig->str() : std::string();
  std::expected<config::LogsConfigs, util::Error> configs;
  if (cfg.Provider == "file") {
    configs = config::ParseYAML(data);
  } else if (cfg.Provider == "container" || cfg.Provider == "kubernetes") {
    configs = config::ParseJSON(data);
  } else {
    return std::unexpected(util::Errorf("parsing logs config from %v is not supported yet", cfg.Provider));
  }
  if (!configs) return std::unexpected(configs.error());
  auto initService = InitService(cfg);
  if (!initService) {
    return std::unexpected(
        util::Errorf("invalid init_config section for source %s: %s", cfg.Name, initService.error()));
  }
  std::shared_ptr<service::Service> svc;
  // The entity is optional: without one, the entries keep the type and identifier they were parsed
  // with.
  if (!cfg.Entity.empty()) {
    auto s = toService(cfg);
    if (!s) return std::unexpected(util::Errorf("invalid entity: %v", s.error()));
    svc = *s;
  }
  const std::string name = configName(cfg);
  std::vector<std::shared_ptr<config::LogSource>> out;
  for (auto& c : *configs) {
    // The init_config service is only a default; an entry's own `service` is kept.
    if (c->Service.empty() && !initService->empty()) c->Service = *initService;
    if (svc) {
      // `Unschedule` finds the sources of an entity by this identifier.
      c->Identifier = svc->Identifier;
      const bool keepFile =
          c->Type == config::kFileType && (cfg.Provider == "kubernetes" || cfg.Provider == "container");
      if (!keepFile) c->Type = svc->Type;
      // A file named by a workload's labels or annotations: the file input
      // reads it only under the container log folders.
      if (keepFile) c->Untrusted = true;
    }
    auto src = std::make_shared<config::LogSource>(name, c);
    out.push_back(src);
    // Validation comes after the type and service are filled in, so it judges the final entry. The
    // source is already in the list and carries the error in its status.
    if (util::Error err = c->Validate()) {
      log::Warnf("Invalid logs configuration: %v", err);
      src->Status.Error(err);
    }
  }
  return out;
}

// A configuration that cannot be used is logged and skipped, and the loop goes on with the others.
void Scheduler::Schedule(const std::vector<integration::Config>& configs) {
  for (const auto& cfg : configs) {
    if (!cfg.LogsConfig) continue;
    if (cfg.LogsExcluded) {
      log::Debugf("Config %s is filtered out for logs collection, ignoring it", configName(cfg));
      continue;
    }
    if (!cfg.Provider.empty()) {
      log::Infof("Received a new logs config: %v", configName(cfg));
      auto sources = toSources(cfg);
      if (!sources) {
        log::Warnf("Invalid configuration: %v", sources.error());
        continue;
      }
      for (const auto& s : *sources) sources_->AddSource(s);
    } else if (!cfg.Entity.empty()) {
      auto te = parseEntity(cfg.TaggerEntity);
      if (!te) {
        log::Warnf("Invalid service: %v", te.error());
        continue;
      }
      // Entities of other kinds are passed over without a warning; `Unschedule` applies the same
      // test, so both act on the same services.
      if (te->first != "container_id") continue;
      log::Infof("Received a new service: %v", cfg.Entity);
      auto svc = toService(cfg);
      if (!svc) {
        log::Warnf("Invalid service: %v", svc.error());
        continue;
      }
      services_->AddService(*svc);
    }
  }
}

void Scheduler::Unschedule(const std::vector<integration::Config>& configs) {
  for (const auto& cfg : configs) {
    if (!cfg.LogsConfig || cfg.LogsExcluded) continue;
    if (!cfg.Provider.empty()) {
      log::Infof("New source to remove: entity: %v", cfg.Entity);
      auto e = parseEntity(cfg.Entity);
      if (!e) {
        log::Warnf("Invalid configuration: %v", e.error());
        continue;
      }
      // One configuration can hold several entries, and `toSources` gave each the same identifier,
      // so the loop does not end at the first match.
      for (const auto& s : sources_->GetSources()) {
        if (s->Config && s->Config->Identifier == e->second) sources_->RemoveSource(s);
      }
    } else if (!cfg.Entity.empty()) {
      auto te = parseEntity(cfg.TaggerEntity);
      if (!te) {
        log::Warnf("Invalid service: %v", te.error());
        continue;
      }
      if (te->first != "container_id") continue;
      log::Infof("New service to remove: entity: %v", cfg.Entity);
      auto svc = toService(cfg);
      if (!svc) {
        log::Warnf("Invalid service: %v", svc.error());
        continue;
      }
      // This is a new object built from the same entity, not the one that was added.
      services_->RemoveService(*svc);
    }
  }
}

// Only the process-wide reference goes; sources and services stay in their registries.
void Scheduler::Stop() { ClearScheduler(); }

// Compares the configured `source`, not the source's own name, and returns null when nothing
// matches.
std::shared_ptr<config::LogSource> Scheduler::GetSourceFromName(const std::string& name) const {
  for (const auto& s : sources_->GetSources()) {
    if (s->Config && s->Config->Source == name) return s;
  }
  return nullptr;
}

std::shared_ptr<Scheduler> CreateScheduler(std::shared_ptr<config::LogSources> sources,
                                           std::shared_ptr<service::Services> services) {
  auto s = std::make_shared<Scheduler>(std::move(sources), std::move(services));
  std::lock_guard l(CurrentMu());
  // Replaces any earlier current scheduler; those who still hold that one keep it alive.
  Current() = s;
  return s;
}

// Returns a shared pointer copied under the lock, so the scheduler outlives a later
// `ClearScheduler`. It is null when there is no current one.
std::shared_ptr<Scheduler> GetScheduler() {
  std::lock_guard l(CurrentMu());
  return Current();
}

void ClearScheduler() {
  std::lock_guard l(CurrentMu());
  Current().reset();
}

}  // namespace kelvane::logs::scheduler
