// The Kubernetes objects of the orchestrator check (the API server's JSON)
// mapped onto their payload messages. Each function reads the object only
// and never fails; `yaml` and `tags` are left to the list processing.
//
//   process::Deployment d = orchestrator::extractDeployment(obj);
//   std::string status = orchestrator::computeNodeStatus(node);   // "Ready,SchedulingDisabled"
#pragma once

#include <string>
#include <vector>

#include "pkg/util/kubernetes/orchestrator/k8s.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {

using ::kelvane::orchestrator::Json;
namespace process = ::kelvane::relaypack::process;

// ---- workloads ----
std::vector<process::LabelSelectorRequirement> extractLabelSelector(const Json& selector);
std::string extractDeploymentConditionMessage(const Json& conditions);
std::string extractJobConditionMessage(const Json& conditions);
process::Deployment extractDeployment(const Json& d);
process::ReplicaSet extractReplicaSet(const Json& rs);
process::Job extractJob(const Json& j);
process::CronJob extractCronJob(const Json& cj);
process::DaemonSet extractDaemonSet(const Json& ds);
process::StatefulSet extractStatefulSet(const Json& ss);

// ---- services, nodes, storage, access control ----
process::Service extractService(const Json& s);
std::vector<process::LabelSelectorRequirement> extractServiceSelector(const Json& selector);
process::Node extractNode(const Json& n);
std::vector<process::Taint> extractTaints(const Json& taints);
// "Ready" / "NotReady" / "Unknown", then ",SchedulingDisabled" when cordoned.
std::string computeNodeStatus(const Json& n);
// "node_status:<word>" per word, then "node_schedulable:true|false".
std::vector<std::string> convertNodeStatusToTags(const std::string& status);
// Sorted, without duplicates.
std::vector<std::string> findNodeRoles(const Json& labels);
process::PersistentVolume extractPersistentVolume(const Json& pv);
std::string extractVolumeSource(const Json& spec);
process::PersistentVolumeClaim extractPersistentVolumeClaim(const Json& pvc);
process::Role extractRole(const Json& r);
process::RoleBinding extractRoleBinding(const Json& rb);
process::ClusterRole extractClusterRole(const Json& cr);
process::ClusterRoleBinding extractClusterRoleBinding(const Json& crb);
process::ServiceAccount extractServiceAccount(const Json& sa);

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
