// The forwarder package's own published counters and telemetry, filed in
// the process-wide "forwarder" / "Transactions" maps of the transaction
// package. Created once, when the program starts.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::expvar {
class Map;
class Int;
}  // namespace kelvane::expvar
namespace kelvane::telemetry {
class Counter;
class Gauge;
}  // namespace kelvane::telemetry

namespace kelvane::forwarder {

// Orchestrator node types 0 to 16, by number.
inline constexpr std::array<std::string_view, 17> kOrchestratorNodeTypes = {
    "Deployment",  "Pod",         "ReplicaSet",       "Service",
    "Node",        "Cluster",     "Job",              "CronJob",
    "DaemonSet",   "StatefulSet", "PersistentVolume", "PersistentVolumeClaim",
    "Role",        "RoleBinding", "ClusterRole",      "ClusterRoleBinding",
    "ServiceAccount"};

struct ForwarderCounters {
  ForwarderCounters();

  // Default forwarder.
  std::shared_ptr<expvar::Map> InputCountByEndpoint;
  std::shared_ptr<expvar::Map> InputBytesByEndpoint;
  std::array<std::shared_ptr<expvar::Int>, kOrchestratorNodeTypes.size()> orchestratorNodes;
  std::shared_ptr<telemetry::Counter> tlmInputBytes;
  std::shared_ptr<telemetry::Counter> tlmInputCount;

  // Domain forwarders.
  std::shared_ptr<expvar::Int> HighPriorityQueueFull;
  std::shared_ptr<expvar::Int> Requeued;
  std::shared_ptr<expvar::Map> RequeuedByEndpoint;
  std::shared_ptr<expvar::Int> Retried;
  std::shared_ptr<expvar::Map> RetriedByEndpoint;
  std::shared_ptr<expvar::Int> RetryQueueSize;
  // Threads the system refused to the forwarder (workers, retry loops).
  std::shared_ptr<expvar::Int> ThreadStartErrors;
  std::shared_ptr<telemetry::Counter> tlmHighPrioQueueFull;
  std::shared_ptr<telemetry::Counter> tlmRequeued;
  std::shared_ptr<telemetry::Counter> tlmRetries;
  std::shared_ptr<telemetry::Gauge> tlmRetryQueueSize;

  // Health checker: "API key ending with %s" -> status text.
  std::shared_ptr<expvar::Map> APIKeyStatus;
};

ForwarderCounters& GetForwarderCounters();

}  // namespace kelvane::forwarder
