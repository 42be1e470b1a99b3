// The Kubernetes resource messages of the agent's collector schema: the
// eighteen collector messages and every item they carry survive the round
// trip of schema_round_trip.h.
//
// Input: one byte choosing the message (its place in kMessages, modulo
// their count), then its encoding.
#include <array>
#include <cstdint>
#include <string_view>

#include "relaypack/process/register.h"
#include "test/fuzz/driver/schema_round_trip.h"

namespace {

// An input's first byte is an index into this list, so inserting, removing or reordering names
// makes saved inputs select other messages. The declared size must follow the list: extra names do
// not compile, while missing ones leave empty names at the end.
constexpr std::array<std::string_view, 67> kMessages = {
    "CollectorPod", "CollectorReplicaSet", "CollectorDeployment", "CollectorService", "CollectorNode",
    "CollectorCluster", "CollectorManifest", "CollectorJob", "CollectorCronJob", "CollectorDaemonSet",
    "CollectorStatefulSet", "CollectorPersistentVolume", "CollectorPersistentVolumeClaim", "CollectorRole",
    "CollectorRoleBinding", "CollectorClusterRole", "CollectorClusterRoleBinding", "CollectorServiceAccount",
    "Cluster", "Metadata", "OwnerReference", "ObjectReference", "ServicePort", "ServiceSessionAffinityConfig",
    "Node", "NodeStatus", "NodeCondition", "ContainerImage", "Taint", "ServiceSpec", "ServiceStatus", "Service",
    "Deployment", "ReplicaSet", "LabelSelectorRequirement", "Pod", "ContainerStatus", "Manifest",
    "ResourceRequirements", "JobSpec", "JobStatus", "Job", "CronJobSpec", "CronJobStatus", "CronJob",
    "DaemonSetSpec", "DaemonSetStatus", "DaemonSet", "StatefulSetSpec", "StatefulSetStatus", "StatefulSet",
    "PersistentVolume", "PersistentVolumeSpec", "PersistentVolumeStatus", "NodeSelectorTerm",
    "PersistentVolumeClaim", "PersistentVolumeClaimStatus", "PersistentVolumeClaimSpec",
    "TypedLocalObjectReference", "PersistentVolumeClaimCondition", "PolicyRule", "Subject", "Role",
    "RoleBinding", "ClusterRole", "ClusterRoleBinding", "ServiceAccount",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, on the first call, and kept for the whole run; later inputs only index it.
  static const std::vector<const kelvane::schema::MessageType*> types = [] {
    // Registration has to come before the lookups below, which search by full name.
    kelvane::relaypack::process::RegisterSchema();
    std::vector<const kelvane::schema::MessageType*> v;
    for (auto name : kMessages) {
      auto* t = kelvane::schema::FindMessage("zephrel.taskwatch." + std::string(name));
      // A misspelt or unregistered name stops the run here, before its null pointer can enter the
      // table.
      KELVANE_FUZZ_CHECK(t != nullptr && t->make != nullptr, "%s is not registered", std::string(name).c_str());
      v.push_back(t);
    }
    return v;
  }();
  // The table is built even for an empty input, so a bad name shows on the very first call.
  if (size == 0) return 0;
  // With 67 types, byte 70 gives 70 % 67 = 3, "CollectorService". A one-byte input passes an empty
  // encoding.
  kelvane::fuzz::SchemaRoundTripOf(types[data[0] % types.size()],
                                   std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
