// List processing of the orchestrator check: one list of objects of one
// kind becomes the collector messages of one group, the unchanged objects
// left out through the resource-version cache.
//
//   auto msgs = orchestrator::processDeploymentList(deploys, groupID, cfg, clusterID);
//   auto nodes = orchestrator::processNodesList(nodeList, groupID, cfg, clusterID);
//   auto cluster = orchestrator::extractClusterMessage(cfg, clusterID, source, groupID, nodes.cluster);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/orchestrator/config/config.h"
#include "pkg/schema/body.h"
#include "pkg/util/error.h"
#include "pkg/util/kubernetes/orchestrator/k8s.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {

using ::kelvane::orchestrator::ObjectPtr;
using ::kelvane::orchestrator::config::OrchestratorConfig;
namespace process = ::kelvane::relaypack::process;
using Objects = std::vector<ObjectPtr>;
using Messages = std::vector<schema::MessageBody>;

Messages processDeploymentList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                               const std::string& cid);
Messages processReplicaSetList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                               const std::string& cid);
Messages processServiceList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg, const std::string& cid);
Messages processJobList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg, const std::string& cid);
Messages processCronJobList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg, const std::string& cid);
Messages processDaemonSetList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg, const std::string& cid);
Messages processStatefulSetList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                const std::string& cid);
Messages processPersistentVolumeList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                     const std::string& cid);
Messages processPersistentVolumeClaimList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                          const std::string& cid);
Messages processRoleList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg, const std::string& cid);
Messages processRoleBindingList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                const std::string& cid);
Messages processClusterRoleList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                const std::string& cid);
Messages processClusterRoleBindingList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                       const std::string& cid);
Messages processServiceAccountList(const Objects& l, int32_t groupID, const OrchestratorConfig& cfg,
                                   const std::string& cid);

// The node messages and the aggregate over every node, changed or not.
struct NodesResult {
  Messages messages;
  process::Cluster cluster;
};
NodesResult processNodesList(const Objects& nodes, int32_t groupID, const OrchestratorConfig& cfg,
                             const std::string& cid);

// What the cluster snapshot asks the API server.
struct ClusterSource {
  std::function<std::expected<::kelvane::orchestrator::Json, util::Error>()> kubeSystemNamespace;
  std::function<std::expected<std::string, util::Error>()> serverGitVersion;
};

// The kube-system namespace's creation time (RFC 3339 text), asked until
// it succeeds once and then kept for the life of the process.
std::expected<std::string, util::Error> getKubeSystemCreationTimeStamp(const ClusterSource& src);
// The snapshot's canonical JSON: fixed key order, zero fields left out,
// map keys sorted.
std::string ClusterJSON(const process::Cluster& c);
// Sets resourceVersion to h1 of MurmurHash3 x64-128 of ClusterJSON.
util::Error fillClusterResourceVersion(process::Cluster& c);
// The cluster message; nothing (and no error) when it is unchanged.
std::expected<std::optional<schema::MessageBody>, util::Error> extractClusterMessage(const OrchestratorConfig& cfg,
                                                                                     const std::string& cid,
                                                                                     const ClusterSource& src,
                                                                                     int32_t groupID,
                                                                                     const process::Cluster& aggregate);

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
