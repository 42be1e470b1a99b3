// The metadata scheduler: sends the agent's metadata payloads (the host
// payload, the agent-checks payload, the inventories payload) to the
// receiver, each on its own interval.
//
//   auto sched = metadata::NewScheduler(serializer);          // sends "host" once when enabled
//   if (auto err = metadata::SetupMetadataCollection(*sched, metadata::DefaultCollectorNames())) ...
//   if (auto err = metadata::SetupInventories(*sched, autoconfig, collector)) ...
//   sched->Stop();
//
// Collectors are found by name in a process-wide catalog; a scheduled
// collector runs in a task of its own driven by a one-shot timer, and is
// registered in the liveness catalog as "metadata-<name>". A send runs
// under the deadline of the last heartbeat the task read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::serializer {
class MetricSerializer;
}
namespace kelvane::config {
class Config;
}
namespace kelvane::health {
class Catalog;
}

namespace kelvane::metadata {

// Builds one payload and hands it to the serializer.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual util::Error Send(const util::Context& ctx, serializer::MetricSerializer* srl) = 0;
};

// A collector that wants to hear once that it was scheduled.
class CollectorWithInit {
 public:
  virtual ~CollectorWithInit() = default;
  virtual util::Error Init() = 0;
};

// The process-wide catalog; registering an existing name replaces it.
void RegisterCollector(const std::string& name, std::shared_ptr<Collector> c);
std::shared_ptr<Collector> LookupCollector(const std::string& name);

// The names of the default collectors ("host", "agent_checks", "resources").
std::vector<std::string> DefaultCollectorNames();

struct SchedulerOptions {
  util::Clock* clock = nullptr;         // the real clock when null
  health::Catalog* liveness = nullptr;  // the process's liveness catalog when null
  config::Config* cfg = nullptr;        // the global configuration when null
  // Raised when the "host" collector is missing at the first run.
  std::function<void()> errorStop;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Schedules the catalog's collector `name` every `interval`.
  virtual util::Error AddCollector(const std::string& name, util::Duration interval) = 0;
  virtual bool IsScheduled(const std::string& name) const = 0;
  // The named collector's next send happens after `delay`.
  virtual void TriggerAndResetCollectorTimer(const std::string& name, util::Duration delay) = 0;
  // Ends every collector task and leaves the health catalog; idempotent.
  virtual void Stop() = 0;
  virtual config::Config& Cfg() const = 0;
};

// With `enable_metadata_collection`, sends "host" once before returning.
std::unique_ptr<Scheduler> NewScheduler(serializer::MetricSerializer* srl, SchedulerOptions opts = {});

// Schedules the `metadata_providers`, then the default collectors among
// `names` that were not configured. The first default that cannot be
// scheduled (and must be) is returned.
util::Error SetupMetadataCollection(Scheduler& s, const std::vector<std::string>& names);

// The host payload collector ("host").
class HostCollector final : public Collector {
 public:
  util::Error Send(const util::Context& ctx, serializer::MetricSerializer* srl) override;
};

}  // namespace kelvane::metadata
