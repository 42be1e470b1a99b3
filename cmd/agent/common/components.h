// The choice of the autodiscovery configuration providers and service
// listeners from the configuration and from the detected environment, and
// the search paths of Python checks: what component loading hands to the
// autodiscovery engine and to the check collector.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::agent::common {

struct Listeners {
  std::string Name;

  template <class F>
  void DecodeFields(F& f) {
    f("name", Name);
  }
  friend bool operator==(const Listeners&, const Listeners&) = default;
};

struct DiscoveredComponents {
  std::vector<config::ConfigurationProviders> providers;
  std::vector<Listeners> listeners;
};

// What the configuration implies: the polled provider "prometheus_pods"
// when `prometheus_scrape.enabled` is true; no listeners.
DiscoveredComponents DiscoverComponentsFromConfig(const config::Config& cfg);

// What the detected environment implies (`is_present` tells whether a
// feature was detected): always the listener "environment"; with Docker or
// containerd the provider "container" polled every "1s" and, without
// Kubernetes, the listener "container"; with ECS Fargate the provider
// "container" and the listener "ecs"; with Kubernetes the polled provider
// "kubelet" and the listener "kubelet".
DiscoveredComponents DiscoverComponentsFromEnv(const std::function<bool(std::string_view)>& is_present);

// The providers to register besides the file provider, by name, in the
// order they were first named: `config_providers`, then the names of
// `extra_config_providers` not yet present (as polled providers), "docker"
// renamed "container", then the discovered ones not yet present. An error
// when `config_providers` cannot be read (no provider then).
[[nodiscard]] std::expected<std::vector<config::ConfigurationProviders>, util::Error> BuildConfigProviders(
    config::Config& cfg, const DiscoveredComponents& from_config, const DiscoveredComponents& from_env);

// The listeners: `listeners`, then `extra_listeners`, "docker" renamed
// "container", the configuration's discovered listeners not yet present,
// then the environment's unless present or incompatible with a listener of
// the list ("kubelet" and "container" exclude each other). An error when
// `listeners` cannot be read (no listener then).
[[nodiscard]] std::expected<std::vector<Listeners>, util::Error> BuildListeners(config::Config& cfg,
                                                                                const DiscoveredComponents& from_config,
                                                                                const DiscoveredComponents& from_env);

// The provider's poll interval when set and valid, else
// `ad_config_poll_interval` seconds.
util::Duration GetPollInterval(const config::Config& cfg, const config::ConfigurationProviders& provider);

// The distribution folder, the Python checks folder beside the program
// ("<program folder>/../checks.d"), the distribution's "checks.d" and
// `additional_checksd`.
std::vector<std::string> GetPythonPaths(const config::Config& cfg);

}  // namespace kelvane::agent::common
