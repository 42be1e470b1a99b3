// The Kubernetes resource kinds of the orchestrator payloads and the
// process-wide cache of the resource versions last sent.
//
//   if (orchestrator::SkipKubernetesResource(uid, rv, orchestrator::K8sDeployment)) continue;  // unchanged
//   sender.OrchestratorMetadata(msgs, clusterID, orchestrator::K8sDeployment);
//
// The cache keeps each entry 3 minutes (an expired one counts as absent),
// swept every 30 seconds. Hits and misses are counted per kind in the
// expvar maps "orchestrator-cache" and "orchestrator-sends" and in the
// telemetry counters orchestrator "cache_hits" / "cache_misses".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/cache/cache.h"

namespace kelvane::orchestrator {

// The payload type numbers handed to the sender and the serializer: never
// renumber them.
enum NodeType : int {
  K8sDeployment = 0,
  K8sPod = 1,
  K8sReplicaSet = 2,
  K8sService = 3,
  K8sNode = 4,
  K8sCluster = 5,
  K8sJob = 6,
  K8sCronJob = 7,
  K8sDaemonSet = 8,
  K8sStatefulSet = 9,
  K8sPersistentVolume = 10,
  K8sPersistentVolumeClaim = 11,
  K8sRole = 12,
  K8sRoleBinding = 13,
  K8sClusterRole = 14,
  K8sClusterRoleBinding = 15,
  K8sServiceAccount = 16,
};
inline constexpr int kNodeTypeCount = 17;

// "Deployment" ... "ServiceAccount"; "Unknown" (logged) outside 0..16.
std::string String(NodeType t);
// "k8s"; "" (logged) outside 0..16.
std::string Orchestrator(NodeType t);
// {Orchestrator, lower-case String}; {"unknown", "unknown"} (logged) outside 0..16.
std::array<std::string, 2> TelemetryTags(NodeType t);

// True when the cache holds exactly `resourceVersion` (byte for byte) for
// `uid`: the object is unchanged and is not sent again. Otherwise records
// the version with a fresh 3-minute lifetime and answers false. Counts a
// hit or a miss for `kind`.
bool SkipKubernetesResource(std::string_view uid, std::string_view resourceVersion, NodeType kind);
// The same over another cache (tests drive its clock).
bool SkipKubernetesResource(cache::Cache& c, std::string_view uid, std::string_view resourceVersion, NodeType kind);

void incCacheHit(NodeType kind);
void incCacheMiss(NodeType kind);

// The cache itself (other entries of the cluster snapshot live in it too).
cache::Cache& ResourceVersionCache();

// Hits and misses counted for a kind so far (the expvar values).
int64_t CacheHitsForTest(NodeType kind);
int64_t CacheMissesForTest(NodeType kind);

}  // namespace kelvane::orchestrator
