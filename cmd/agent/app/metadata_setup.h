// The agent's metadata at start: the sources of the agent-checks payload,
// the scheduler with its host, agent-checks and inventories collectors, and
// the check that every installable source was installed.
//
//   auto sched = app::StartMetadata(cfg, serializer, engine, collector);
//   if (!sched) return sched.error();   // the start ends
//   ...
//   app::ReportSourcesLeftUnset();      // once the start is done
//   app::StopMetadata();
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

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
// The host payload's cloud and cluster sources from the metadata clients
// (EC2 name, instance ID and tags, aliases, network ID, cluster name,
// GCE and Kubernetes tags), beside the engine's tags the container
// runtimes installed; also what a flare built outside the running agent
// asks. Calling it again installs the same.
void InstallHostSources();
// Stops the scheduler when one exists.
void StopMetadata();
// The inventories of the `check` command (`inventories_enabled`): published
// on the variables page alone, without a scheduler, from what `engine`
// loaded and `coll` runs (either may be null).
void SetupInventoriesExpvarOf(autodiscovery::AutoConfig* engine, collector::CollectorPtr coll);

// The sources of the status record, the host payload and the agent-checks
// payload that nothing installed, by component ("host.dockerTags"), and the
// cluster-name lookup behind the host payload's cluster name.
std::vector<std::string> SourcesLeftUnset();
// Logs them once the agent has started: a warning that names each, or an
// info line when every one is installed.
void ReportSourcesLeftUnset();

}  // namespace kelvane::agent::app
