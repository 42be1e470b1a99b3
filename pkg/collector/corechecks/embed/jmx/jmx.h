// JMX checks: the loader "jmx" claims every JMX instance and turns it into
// a JMXCheck, which collects nothing itself. Its run adds its configuration
// to the set of scheduled JMX configurations (what the Java fetcher
// `beanpoll` fetches from the local API) and lasts until the check stops;
// the first run starts the one shared fetcher (managed: restarted, watched).
//
//   jmx::RegisterLoader();                      // at program start, priority 10
//   auto configs = jmx::GetScheduledConfigs();  // the local API's route
//   jmx::StopBeanpoll();                        // when the agent stops
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pkg/autodiscovery/integration/integration.h"
#include "pkg/collector/check/check.h"

namespace kelvane::collector::corechecks::embed::jmx {

// Registers the loader factory (NewJMXCheckLoader) at priority 10; once.
void RegisterLoader();
// Replaces the shared runner's record (level from `log_level`), then the loader.
check::LoaderPtr NewJMXCheckLoader();

// Off: JMX runs only schedule their configurations and never start the
// fetcher (the commands, which run their own unmanaged one). On by default.
void SetRunnerEnabled(bool on);

// The key of a configuration: "<name>_<digest>".
std::string ConfigKey(const integration::Config& config);
// Adds the configuration, unchanged, to the scheduled set.
void AddScheduledConfig(const integration::Config& config);
// A copy of the set.
std::map<std::string, integration::Config> GetScheduledConfigs();
// Unix seconds of the set's last change; 0 before the first.
int64_t GetScheduledConfigsModificationTimestamp();

// Stops the shared fetcher when it was started.
void StopBeanpoll();

}  // namespace kelvane::collector::corechecks::embed::jmx
