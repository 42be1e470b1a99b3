// The agent's metadata at start: the sources of the agent-checks payload,
// the scheduler with its host, agent-checks and inventories collectors.
//
//   auto sched = app::StartMetadata(cfg, serializer, engine, collector);
//   if (!sched) return sched.error();   // the start ends
//   ...
//   app::StopMetadata();
#pragma once

#include <expected>
#include <memory>

#include "pkg/collector/collector.h"
#include "pkg/util/error.h"

namespace kelvane::autodiscovery {
class AutoConfig;
}
namespace kelvane::config {
class Config;
}
namespace kelvane::serializer {
class MetricSerializer;
}

namespace kelvane::agent::app {

// Installs the agent-checks sources, creates the scheduler (sending the
// host payload once when metadata collection is on), schedules the
// collectors and, with `inventories_enabled`, the inventories.
util::Error StartMetadata(config::Config& cfg, serializer::MetricSerializer* srl, autodiscovery::AutoConfig* engine,
                          collector::CollectorPtr coll);
// Stops the scheduler when one exists.
void StopMetadata();

}  // namespace kelvane::agent::app
