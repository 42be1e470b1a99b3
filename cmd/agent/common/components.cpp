/*
 * Chooses the autodiscovery providers and listeners in two stages. The discovery functions turn a
 * setting or the detected features into candidate lists, and the build functions merge these with
 * the configured entries. Configured entries go in first and a discovered one joins only when its
 * name is still free, so the configuration wins. For that to work, "docker" must become
 * "container" before the discovered entries are compared.
 */
#include "cmd/agent/common/components.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "cmd/agent/common/common.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::common {
namespace {

namespace fs = std::filesystem;

// An interval left empty makes GetPollInterval fall back to the general setting.
config::ConfigurationProviders Provider(std::string name, bool polling, std::string interval = "") {
  config::ConfigurationProviders p;
  p.Name = std::move(name);
  p.Polling = polling;
  p.PollInterval = std::move(interval);
  return p;
}

// Listeners that cannot run beside each other.
bool Incompatible(std::string_view a, std::string_view b) {
  // Both orders are tested, so a caller may pass the two names either way round.
  return (a == "kubelet" && b == "container") || (a == "container" && b == "kubelet");
}

bool HasListener(const std::vector<Listeners>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const Listeners& l) { return l.Name == name; });
}

}  // namespace

DiscoveredComponents DiscoverComponentsFromConfig(const config::Config& cfg) {
  DiscoveredComponents d;
  if (cfg.GetBool("prometheus_scrape.enabled")) {
    d.providers.push_back(Provider("prometheus_pods", true));
    log::Infof("Prometheus scraping is enabled: Adding the Prometheus config provider '%s'", "prometheus_pods");
  }
  return d;
}

DiscoveredComponents DiscoverComponentsFromEnv(const std::function<bool(std::string_view)>& is_present) {
  DiscoveredComponents d;
  d.listeners.push_back(Listeners{"environment"});
  // Asked once up front, because the answer also decides below whether the container listener is
  // added.
  const bool k8s = is_present("kubernetes");
  if (is_present("docker") || is_present("containerd")) {
    d.providers.push_back(Provider("container", true, "1s"));
    // Under Kubernetes the kubelet listener added below takes this place, since the two exclude
    // each other; the container provider stays. Docker with Kubernetes thus gives the providers
    // container and kubelet, and the listeners environment and kubelet.
    if (!k8s) {
      d.listeners.push_back(Listeners{"container"});
      log::Info("Adding Container listener from environment");
    }
    log::Info("Adding Container provider from environment");
  }
  if (is_present("ecsfargate")) {
    // When Docker is detected too, this is a second "container" entry in the list;
    // BuildConfigProviders keeps just the first of them.
    d.providers.push_back(Provider("container", true, "1s"));
    d.listeners.push_back(Listeners{"ecs"});
    log::Info("Adding Container provider and ECS listener from environment");
  }
  if (k8s) {
    d.providers.push_back(Provider("kubelet", true));
    d.listeners.push_back(Listeners{"kubelet"});
    log::Info("Adding Kubelet autodiscovery provider and listener from environment");
  }
  return d;
}

std::expected<std::vector<config::ConfigurationProviders>, util::Error> BuildConfigProviders(
    config::Config& cfg, const DiscoveredComponents& from_config, const DiscoveredComponents& from_env) {
  std::vector<config::ConfigurationProviders> configured;
  if (util::Error err = cfg.UnmarshalKey("config_providers", configured)) return std::unexpected(err);

  // A table by name that keeps the order of first mention.
  std::vector<config::ConfigurationProviders> table;
  // The iterator it returns is good only until the table next grows or loses an entry, so each use
  // looks the name up again.
  auto find = [&](std::string_view name) {
    return std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.Name == name; });
  };
  // A repeated name keeps the position of its first mention but takes the settings of the last
  // one.
  auto put = [&](config::ConfigurationProviders p) {
    if (auto it = find(p.Name); it != table.end()) {
      *it = std::move(p);
    } else {
      table.push_back(std::move(p));
    }
  };
  for (auto& p : configured) put(p);
  // The table is searched as it grows, so a name given twice within extra_config_providers is also
  // dropped the second time.
  for (const auto& name : cfg.GetStringSlice("extra_config_providers")) {
    if (find(name) != table.end()) {
      log::Infof("Duplicate AD provider from extra_config_providers discarded as already present in config_providers: %s",
                 name);
      continue;
    }
    table.push_back(Provider(name, true));
  }
  if (auto docker = find("docker"); docker != table.end()) {
    // The entry is copied first because erase destroys it. The renamed copy goes to the end, so
    // docker, etcd becomes etcd, container; if a container entry already exists, the copy replaces
    // it where it stands.
    config::ConfigurationProviders p = *docker;
    table.erase(docker);
    p.Name = "container";
    put(std::move(p));
  }
  for (const auto* discovered : {&from_config, &from_env}) {
    for (const auto& p : discovered->providers) {
      if (find(p.Name) == table.end()) table.push_back(p);
    }
  }
  return table;
}

std::expected<std::vector<Listeners>, util::Error> BuildListeners(config::Config& cfg,
                                                                  const DiscoveredComponents& from_config,
                                                                  const DiscoveredComponents& from_env) {
  std::vector<Listeners> list;
  if (util::Error err = cfg.UnmarshalKey("listeners", list)) return std::unexpected(err);
  // Names are not compared here: a "docker" in both settings ends up as two container listeners.
  for (const auto& name : cfg.GetStringSlice("extra_listeners")) list.push_back(Listeners{name});
  // This has to come before the loops below, which look for the name "container" and would miss
  // "docker".
  for (auto& l : list) {
    if (l.Name == "docker") l.Name = "container";
  }
  for (const auto& l : from_config.listeners) {
    if (!HasListener(list, l.Name)) list.push_back(l);
  }
  for (const auto& l : from_env.listeners) {
    if (HasListener(list, l.Name)) continue;
    bool skip = false;
    // The list includes what this loop has already added, so discovered listeners are also checked
    // against each other.
    for (const auto& present : list) {
      if (Incompatible(l.Name, present.Name)) {
        log::Debugf("Discarding discovered listener: %s as incompatible with listener from config: %s", l.Name,
                    present.Name);
        skip = true;
        break;
      }
    }
    if (!skip) list.push_back(l);
  }
  return list;
}

util::Duration GetPollInterval(const config::Config& cfg, const config::ConfigurationProviders& provider) {
  if (!provider.PollInterval.empty()) {
    // Text that is no duration, such as "soon", is passed over without an error and the general
    // setting applies.
    if (auto d = util::ParseDuration(provider.PollInterval)) return *d;
  }
  return std::chrono::seconds(cfg.GetInt("ad_config_poll_interval"));
}

std::vector<std::string> GetPythonPaths(const config::Config& cfg) {
  const std::string dist = GetDistPath();
  std::string program_folder;
  if (auto folder = executable::Folder()) program_folder = *folder;
  // The path is joined as text and not normalised: for a program folder /x/bin the second entry
  // reads /x/bin/../checks.d. The result has four entries even when additional_checksd is empty.
  return {dist, (fs::path(program_folder) / ".." / "checks.d").string(), (fs::path(dist) / "checks.d").string(),
          cfg.GetString("additional_checksd")};
}

}  // namespace kelvane::agent::common
