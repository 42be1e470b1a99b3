#include "pkg/collector/corechecks/cluster/orchestrator/list.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "pkg/collector/corechecks/cluster/orchestrator/extract.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/redact/redact.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/murmur3.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {

using ::kelvane::orchestrator::EncodeManifest;
using ::kelvane::orchestrator::Field;
using ::kelvane::orchestrator::Json;
using ::kelvane::orchestrator::NodeType;
using ::kelvane::orchestrator::QuantityValue;
using ::kelvane::orchestrator::SkipKubernetesResource;
using ::kelvane::orchestrator::Str;
using ::kelvane::orchestrator::ToLower;
using ::kelvane::orchestrator::UnixSeconds;

namespace {

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// Where a workload keeps its pod template.
enum class Template { None, Spec, JobTemplate };

template <class Model, class Collector>
struct KindSpec {
  NodeType type;
  Model (*extract)(const Json&);
  std::vector<Model> Collector::*models;
  const char* marshalWarning;
  const char* debugLine;
  Template podTemplate = Template::None;
  bool pvTags = false;
};

// The object (a JSON object) under `key`, or null; never creates it.
Json* Child(Json* j, const char* key) {
  if (j == nullptr || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

void ScrubTemplate(Json& copy, Template where, const ::kelvane::redact::DataScrubber& scrubber) {
  Json* spec = Child(&copy, "spec");
  if (where == Template::JobTemplate) spec = Child(Child(spec, "jobTemplate"), "spec");
  Json* podSpec = Child(Child(spec, "template"), "spec");
  for (const char* key : {"initContainers", "containers"}) {
    Json* list = Child(podSpec, key);
    if (list == nullptr || !list->is_array()) continue;
    for (auto& c : *list) ::kelvane::redact::ScrubContainer(c, scrubber);
  }
}

template <class Collector, class Model>
Messages Chunk(std::vector<Model>& kept, std::vector<Model> Collector::*models, int32_t groupID,
               const OrchestratorConfig& cfg, const std::string& cid) {
  Messages out;
  const size_t per = static_cast<size_t>(std::max<int64_t>(1, cfg.MaxPerMessage));
  const size_t groups = (kept.size() + per - 1) / per;
  out.reserve(groups);
  for (size_t g = 0; g < groups; ++g) {
    Collector m;
    m.ClusterName = cfg.KubeClusterName;
    m.ClusterId = cid;
    m.GroupId = groupID;
    m.GroupSize = static_cast<int32_t>(groups);
    const size_t end = std::min(kept.size(), (g + 1) * per);
    (m.*models).assign(std::make_move_iterator(kept.begin() + g * per), std::make_move_iterator(kept.begin() + end));
    m.Tags = cfg.ExtraTags;
    out.emplace_back(std::move(m));
  }
  return out;
}

template <class Model, class Collector>
Messages ProcessList(const Objects& list, int32_t groupID, const OrchestratorConfig& cfg, const std::string& cid,
                     const KindSpec<Model, Collector>& k) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Model> kept;
  kept.reserve(list.size());
  for (const auto& obj : list) {
    if (!obj) continue;
    const Json& md = Field(*obj, "metadata");
    if (SkipKubernetesResource(Str(md, "uid"), Str(md, "resourceVersion"), k.type)) continue;
    Model m;
    std::string manifest;
    try {
      if (k.podTemplate != Template::None) {
        // A private copy: the informer's object is never written.
        Json copy = *obj;
        if (Json* ann = Child(Child(&copy, "metadata"), "annotations"); ann && ann->contains(kLastApplied)) {
          (*ann)[std::string(kLastApplied)] = "-";
        }
        m = k.extract(copy);
        if (cfg.IsScrubbingEnabled && cfg.Scrubber) ScrubTemplate(copy, k.podTemplate, *cfg.Scrubber);
        manifest = EncodeManifest(copy);
      } else {
        m = k.extract(*obj);
        manifest = EncodeManifest(*obj);
      }
    } catch (const std::exception& e) {
      log::Warnf(k.marshalWarning, e.what());
      continue;
    }
    m.Yaml = std::move(manifest);
    if (k.pvTags) {
      if constexpr (requires { m.Spec->PersistentVolumeType; }) {
        m.Tags.push_back("pv_phase:" + ToLower(m.Status ? m.Status->Phase : std::string()));
        m.Tags.push_back("pv_type:" + ToLower(m.Spec ? m.Spec->PersistentVolumeType : std::string()));
      }
    }
    kept.push_back(std::move(m));
  }
  const size_t n = kept.size();
  Messages out = Chunk(kept, k.models, groupID, cfg, cid);
  log::Debugf(k.debugLine, n, list.size(),
              std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - start));
  return out;
}

}  // namespace

Messages processDeploymentList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::Deployment, process::CollectorDeployment> k{
      ::kelvane::orchestrator::K8sDeployment,
      extractDeployment,
      &process::CollectorDeployment::Deployments,
      "Could not marshal Deployment to JSON: %s",
      "Collected & enriched %d out of %d Deployments in %s",
      Template::Spec};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processReplicaSetList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::ReplicaSet, process::CollectorReplicaSet> k{
      ::kelvane::orchestrator::K8sReplicaSet,
      extractReplicaSet,
      &process::CollectorReplicaSet::ReplicaSets,
      "Could not marshal ReplicaSet to JSON: %s",
      "Collected & enriched %d out of %d ReplicaSets in %s",
      Template::Spec};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processServiceList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::Service, process::CollectorService> k{
      ::kelvane::orchestrator::K8sService, extractService, &process::CollectorService::Services,
      "Could not marshal Service to JSON: %s", "Collected & enriched %d out of %d Services in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processJobList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::Job, process::CollectorJob> k{::kelvane::orchestrator::K8sJob,
                                                               extractJob,
                                                               &process::CollectorJob::Jobs,
                                                               "Could not marshal Job to JSON: %s",
                                                               "Collected & enriched %d out of %d Jobs in %s",
                                                               Template::Spec};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processCronJobList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::CronJob, process::CollectorCronJob> k{
      ::kelvane::orchestrator::K8sCronJob,
      extractCronJob,
      &process::CollectorCronJob::CronJobs,
      "Could not marshal CronJob to JSON: %s",
      "Collected & enriched %d out of %d CronJobs in %s",
      Template::JobTemplate};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processDaemonSetList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::DaemonSet, process::CollectorDaemonSet> k{
      ::kelvane::orchestrator::K8sDaemonSet,
      extractDaemonSet,
      &process::CollectorDaemonSet::DaemonSets,
      "Could not marshal DaemonSet to JSON: %s",
      "Collected & enriched %d out of %d DaemonSets in %s",
      Template::Spec};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processStatefulSetList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::StatefulSet, process::CollectorStatefulSet> k{
      ::kelvane::orchestrator::K8sStatefulSet,
      extractStatefulSet,
      &process::CollectorStatefulSet::StatefulSets,
      "Could not marshal StatefulSet to JSON: %s",
      "Collected & enriched %d out of %d StatefulSets in %s",
      Template::Spec};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processPersistentVolumeList(const Objects& l, int32_t g, const OrchestratorConfig& cfg,
                                     const std::string& cid) {
  static const KindSpec<process::PersistentVolume, process::CollectorPersistentVolume> k{
      ::kelvane::orchestrator::K8sPersistentVolume,
      extractPersistentVolume,
      &process::CollectorPersistentVolume::PersistentVolumes,
      "Could not marshal PersistentVolume to JSON: %s",
      "Collected & enriched %d out of %d Persistent volumes in %s",
      Template::None,
      true};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processPersistentVolumeClaimList(const Objects& l, int32_t g, const OrchestratorConfig& cfg,
                                          const std::string& cid) {
  static const KindSpec<process::PersistentVolumeClaim, process::CollectorPersistentVolumeClaim> k{
      ::kelvane::orchestrator::K8sPersistentVolumeClaim, extractPersistentVolumeClaim,
      &process::CollectorPersistentVolumeClaim::PersistentVolumeClaims,
      "Could not marshal PersistentVolumeClaim to JSON: %s",
      "Collected & enriched %d out of %d Persistent volume claims in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processRoleList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::Role, process::CollectorRole> k{
      ::kelvane::orchestrator::K8sRole, extractRole, &process::CollectorRole::Roles,
      "Could not marshal Role to JSON: %s", "Collected & enriched %d out of %d Roles in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processRoleBindingList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::RoleBinding, process::CollectorRoleBinding> k{
      ::kelvane::orchestrator::K8sRoleBinding, extractRoleBinding, &process::CollectorRoleBinding::RoleBindings,
      "Could not marshal RoleBinding to JSON: %s", "Collected & enriched %d out of %d RoleBindings in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processClusterRoleList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::ClusterRole, process::CollectorClusterRole> k{
      ::kelvane::orchestrator::K8sClusterRole, extractClusterRole, &process::CollectorClusterRole::ClusterRoles,
      "Could not marshal ClusterRole to JSON: %s", "Collected & enriched %d out of %d ClusterRoles in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processClusterRoleBindingList(const Objects& l, int32_t g, const OrchestratorConfig& cfg,
                                       const std::string& cid) {
  static const KindSpec<process::ClusterRoleBinding, process::CollectorClusterRoleBinding> k{
      ::kelvane::orchestrator::K8sClusterRoleBinding, extractClusterRoleBinding,
      &process::CollectorClusterRoleBinding::ClusterRoleBindings, "Could not marshal ClusterRoleBinding to JSON: %s",
      "Collected & enriched %d out of %d ClusterRoleBindings in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

Messages processServiceAccountList(const Objects& l, int32_t g, const OrchestratorConfig& cfg, const std::string& cid) {
  static const KindSpec<process::ServiceAccount, process::CollectorServiceAccount> k{
      ::kelvane::orchestrator::K8sServiceAccount, extractServiceAccount,
      &process::CollectorServiceAccount::ServiceAccounts, "Could not marshal ServiceAccount to JSON: %s",
      "Collected & enriched %d out of %d ServiceAccounts in %s"};
  return ProcessList(l, g, cfg, cid, k);
}

// ---- nodes and the cluster ----

NodesResult processNodesList(const Objects& nodes, int32_t groupID, const OrchestratorConfig& cfg,
                             const std::string& cid) {
  const auto start = std::chrono::steady_clock::now();
  NodesResult r;
  std::vector<process::Node> kept;
  kept.reserve(nodes.size());
  process::Cluster& agg = r.cluster;
  for (const auto& obj : nodes) {
    if (!obj) continue;
    const Json& status = Field(*obj, "status");
    const Json& cap = Field(status, "capacity");
    const Json& alloc = Field(status, "allocatable");
    agg.KubeletVersions[Str(Field(status, "nodeInfo"), "kubeletVersion")] += 1;
    agg.PodCapacity += static_cast<uint32_t>(QuantityValue(Field(cap, "pods"), false));
    agg.PodAllocatable += static_cast<uint32_t>(QuantityValue(Field(alloc, "pods"), false));
    agg.MemoryCapacity += static_cast<uint64_t>(QuantityValue(Field(cap, "memory"), false));
    agg.MemoryAllocatable += static_cast<uint64_t>(QuantityValue(Field(alloc, "memory"), false));
    agg.CpuCapacity += static_cast<uint64_t>(QuantityValue(Field(cap, "cpu"), true));
    agg.CpuAllocatable += static_cast<uint64_t>(QuantityValue(Field(alloc, "cpu"), true));
    const Json& md = Field(*obj, "metadata");
    if (SkipKubernetesResource(Str(md, "uid"), Str(md, "resourceVersion"), ::kelvane::orchestrator::K8sNode)) continue;
    process::Node m = extractNode(*obj);
    try {
      m.Yaml = EncodeManifest(*obj);
    } catch (const std::exception& e) {
      log::Warnf("Could not marshal Node to JSON: %s", e.what());
      continue;
    }
    m.Tags = convertNodeStatusToTags(m.Status ? m.Status->Status : std::string());
    for (const auto& role : m.Roles) m.Tags.push_back("kube_node_role:" + ToLower(role));
    kept.push_back(std::move(m));
  }
  agg.NodeCount = static_cast<int32_t>(nodes.size());
  const size_t n = kept.size();
  r.messages = Chunk(kept, &process::CollectorNode::Nodes, groupID, cfg, cid);
  log::Debugf("Collected & enriched %d out of %d Nodes in %s", n, nodes.size(),
              std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now() - start));
  return r;
}

std::expected<std::string, util::Error> getKubeSystemCreationTimeStamp(const ClusterSource& src) {
  constexpr std::string_view kKey = "orchestratorClusterAge";
  auto& cache = ::kelvane::orchestrator::ResourceVersionCache();
  if (auto v = cache.Get(kKey)) {
    if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  }
  if (!src.kubeSystemNamespace) return std::unexpected(util::Error("no API server client"));
  auto ns = src.kubeSystemNamespace();
  if (!ns) return std::unexpected(ns.error());
  std::string created = Str(Field(*ns, "metadata"), "creationTimestamp");
  cache.Set(kKey, created, cache::Cache::kNoExpiration);
  return created;
}

std::string ClusterJSON(const process::Cluster& c) {
  std::string out = "{";
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  auto num = [&](const char* k, auto v) {
    if (v == 0) return;
    key(k);
    out += std::to_string(v);
  };
  auto map = [&](const char* k, const std::unordered_map<std::string, int32_t>& m) {
    if (m.empty()) return;
    key(k);
    std::map<std::string, int32_t> sorted(m.begin(), m.end());
    out += '{';
    bool f = true;
    for (const auto& [name, count] : sorted) {
      if (!f) out += ',';
      f = false;
      util::AppendJsonString(out, name);
      out += ':';
      out += std::to_string(count);
    }
    out += '}';
  };
  num("nodeCount", c.NodeCount);
  map("kubeletVersions", c.KubeletVersions);
  map("apiServerVersions", c.ApiServerVersions);
  num("podCapacity", c.PodCapacity);
  num("podAllocatable", c.PodAllocatable);
  num("memoryAllocatable", c.MemoryAllocatable);
  num("memoryCapacity", c.MemoryCapacity);
  num("cpuAllocatable", c.CpuAllocatable);
  num("cpuCapacity", c.CpuCapacity);
  if (!c.ResourceVersion.empty()) {
    key("resourceVersion");
    util::AppendJsonString(out, c.ResourceVersion);
  }
  num("creationTimestamp", c.CreationTimestamp);
  if (!c.Tags.empty()) {
    key("tags");
    out += '[';
    for (size_t i = 0; i < c.Tags.size(); ++i) {
      if (i) out += ',';
      util::AppendJsonString(out, c.Tags[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

util::Error fillClusterResourceVersion(process::Cluster& c) {
  c.ResourceVersion = std::to_string(util::Murmur3Sum128(ClusterJSON(c)).h1);
  return {};
}

std::expected<std::optional<schema::MessageBody>, util::Error> extractClusterMessage(
    const OrchestratorConfig& cfg, const std::string& cid, const ClusterSource& src, int32_t groupID,
    const process::Cluster& aggregate) {
  process::Cluster c = aggregate;
  auto created = getKubeSystemCreationTimeStamp(src);
  if (!created)
    return std::unexpected(log::Warnf("Error getting server kube system creation timestamp: %s", created.error()));
  auto version = src.serverGitVersion
                     ? src.serverGitVersion()
                     : std::expected<std::string, util::Error>(std::unexpected(util::Error("no API server client")));
  if (!version) return std::unexpected(log::Warnf("Error getting server apiVersion: %s", version.error()));
  c.ApiServerVersions.clear();
  c.ApiServerVersions[*version] = 1;
  c.CreationTimestamp = UnixSeconds(Json(*created));
  if (util::Error err = fillClusterResourceVersion(c)) {
    return std::unexpected(log::Warnf("Failed to compute cluster resource version: %s", err));
  }
  if (SkipKubernetesResource(cid, c.ResourceVersion, ::kelvane::orchestrator::K8sCluster)) return std::nullopt;
  process::CollectorCluster m;
  m.ClusterName = cfg.KubeClusterName;
  m.ClusterId = cid;
  m.GroupId = groupID;
  m.Cluster = std::move(c);
  m.Tags = cfg.ExtraTags;
  return schema::MessageBody(std::move(m));
}

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
