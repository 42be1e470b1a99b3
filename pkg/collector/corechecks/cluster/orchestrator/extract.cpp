/*
 * Turns Kubernetes API objects, given as JSON, into the payload messages of the orchestrator
 * check. Each object kind has an extractor that fills the metadata through ExtractMetadata and
 * then copies chosen fields, with small helpers shared for selectors, object references, policy
 * rules, subjects and storage sizes. The functions keep no state between calls and only read their
 * input, so they can run in any order. Lists walked here are first checked with is_array, so an
 * absent list gives an empty result. Some values are worked out and not copied: condition
 * messages, volume type, node status and node roles.
 */
#include "pkg/collector/corechecks/cluster/orchestrator/extract.h"

#include <algorithm>
#include <map>
#include <set>

namespace kelvane::collector::corechecks::cluster::orchestrator {

using ::kelvane::orchestrator::ExtractMetadata;
using ::kelvane::orchestrator::Field;
using ::kelvane::orchestrator::Has;
using ::kelvane::orchestrator::Int;
using ::kelvane::orchestrator::Int32;
using ::kelvane::orchestrator::QuantityValue;
using ::kelvane::orchestrator::Str;
using ::kelvane::orchestrator::Strings;
using ::kelvane::orchestrator::ToLower;
using ::kelvane::orchestrator::UnixSeconds;

namespace {

// Short form of the qualified Bool, which has no using-declaration above.
bool B(const Json& o, std::string_view k) { return ::kelvane::orchestrator::Bool(o, k); }

// The text form of an int-or-string: a text as written, a number gives "".
std::string IntOrStringText(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Shared by cron jobs for their active jobs, persistent volumes for their claim and service
// accounts for their secrets.
process::ObjectReference ObjectRef(const Json& r) {
  process::ObjectReference o;
  o.Kind = Str(r, "kind");
  o.Namespace = Str(r, "namespace");
  o.Name = Str(r, "name");
  o.Uid = Str(r, "uid");
  o.ApiVersion = Str(r, "apiVersion");
  o.ResourceVersion = Str(r, "resourceVersion");
  o.FieldPath = Str(r, "fieldPath");
  return o;
}

// Serves label selectors as well as the node affinity terms of persistent volumes, whose
// matchExpressions and matchFields have the same shape. A value that isn't a list gives an empty
// vector, so callers pass the field on unchecked. Entries keep their input order.
std::vector<process::LabelSelectorRequirement> Requirements(const Json& list) {
  std::vector<process::LabelSelectorRequirement> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    auto& r = out.emplace_back();
    r.Key = Str(e, "key");
    r.Operator = Str(e, "operator");
    r.Values = Strings(e, "values");
  }
  return out;
}

// Only "storage", in bytes, when present and not zero.
void Storage(const Json& from, std::unordered_map<std::string, int64_t>& to) {
  // A missing quantity and one that comes to 0 end the same way: the key stays out of the map, so
  // a reader of the payload can't tell them apart.
  if (const Json& q = Field(from, "storage"); !q.is_null()) {
    if (int64_t v = QuantityValue(q, false); v != 0) to["storage"] = v;
  }
}

// Serves both Role and ClusterRole. An input rule gives exactly one output rule even when its
// lists are empty, so count and order match the input.
std::vector<process::PolicyRule> extractPolicyRules(const Json& rules) {
  std::vector<process::PolicyRule> out;
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    auto& p = out.emplace_back();
    p.Verbs = Strings(r, "verbs");
    p.ApiGroups = Strings(r, "apiGroups");
    p.Resources = Strings(r, "resources");
    p.ResourceNames = Strings(r, "resourceNames");
    p.NonResourceURLs = Strings(r, "nonResourceURLs");
  }
  return out;
}

// Serves both kinds of binding. A subject without a namespace, such as a user or group, still gets
// its entry.
std::vector<process::Subject> extractSubjects(const Json& subjects) {
  std::vector<process::Subject> out;
  if (!subjects.is_array()) return out;
  for (const auto& s : subjects) {
    auto& o = out.emplace_back();
    o.Kind = Str(s, "kind");
    o.ApiGroup = Str(s, "apiGroup");
    o.Name = Str(s, "name");
    o.Namespace = Str(s, "namespace");
  }
  return out;
}

// A roleRef in the Kubernetes API has no namespace, so group, kind and name are all there is to
// copy.
process::TypedLocalObjectReference RoleRef(const Json& r) {
  process::TypedLocalObjectReference o;
  o.ApiGroup = Str(r, "apiGroup");
  o.Kind = Str(r, "kind");
  o.Name = Str(r, "name");
  return o;
}

// Fills the Capacity and Allocatable maps for the named resources only. The milli flag holds for
// the whole call, so resources in different units need separate calls, as in extractNode. The two
// maps are filled independently: a capacity of 110 pods with no allocatable pods sets
// Capacity["pods"] to 110 and adds nothing to Allocatable. Zero amounts are left out as well.
void setSupportedResources(const Json& status, process::NodeStatus& out, std::initializer_list<const char*> names,
                           bool milli) {
  const Json& cap = Field(status, "capacity");
  const Json& alloc = Field(status, "allocatable");
  for (const char* n : names) {
    if (const Json& q = Field(cap, n); !q.is_null()) {
      if (int64_t v = QuantityValue(q, milli); v != 0) out.Capacity[n] = v;
    }
    if (const Json& q = Field(alloc, n); !q.is_null()) {
      if (int64_t v = QuantityValue(q, milli); v != 0) out.Allocatable[n] = v;
    }
  }
}

}  // namespace

// ---- workloads ----

std::vector<process::LabelSelectorRequirement> extractLabelSelector(const Json& selector) {
  // Flattens a selector into one list, matchLabels first and matchExpressions after them. A label
  // pair means the same as an In test with one value, so {"app": "web"} becomes Key "app",
  // Operator "In", Values ["web"]. Kubernetes requires all parts of a selector to hold, so a flat
  // list keeps the meaning.
  std::vector<process::LabelSelectorRequirement> out;
  const Json& labels = Field(selector, "matchLabels");
  const Json& exprs = Field(selector, "matchExpressions");
  // A part counts only if it has the expected JSON type. Two labels and one expression reserve 3
  // slots, so the loops below don't reallocate.
  out.reserve((labels.is_object() ? labels.size() : 0) + (exprs.is_array() ? exprs.size() : 0));
  if (labels.is_object()) {
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      auto& r = out.emplace_back();
      r.Key = it.key();
      r.Operator = "In";
      // get<std::string>() throws on a value that isn't text, so other types are written out with
      // dump(): the number 5 gives "5".
      r.Values = {it->is_string() ? it->get<std::string>() : it->dump()};
    }
  }
  // The vector returned by Requirements lives until the loop ends and nobody else holds it, so its
  // elements can be moved out.
  for (auto& r : Requirements(exprs)) out.push_back(std::move(r));
  return out;
}

// Picks one message to show for a deployment. Only conditions with status "False" and a non-empty
// message count, and for a type listed twice the later entry wins. The fixed order of types below
// then decides, not the input order: if Available and Progressing both have a message, the one of
// Progressing is returned. Other types are ignored, and no match gives an empty string.
std::string extractDeploymentConditionMessage(const Json& conditions) {
  std::map<std::string, std::string> byType;
  if (conditions.is_array()) {
    for (const auto& c : conditions) {
      if (Str(c, "status") == "False" && !Str(c, "message").empty()) byType[Str(c, "type")] = Str(c, "message");
    }
  }
  for (const char* t : {"ReplicaFailure", "Progressing", "Available"}) {
    if (auto it = byType.find(t); it != byType.end()) return it->second;
  }
  return {};
}

// Takes the first Failed condition that has a message, in input order. The condition's status
// plays no part here, unlike in the deployment version.
std::string extractJobConditionMessage(const Json& conditions) {
  if (!conditions.is_array()) return {};
  for (const auto& c : conditions) {
    if (Str(c, "type") == "Failed" && !Str(c, "message").empty()) return Str(c, "message");
  }
  return {};
}

process::Deployment extractDeployment(const Json& d) {
  process::Deployment m;
  const Json& spec = Field(d, "spec");
  const Json& status = Field(d, "status");
  m.Metadata = ExtractMetadata(Field(d, "metadata"));
  // Kubernetes treats absent replicas as 1, while an explicit 0 means scaled down to nothing, so
  // the two cases must stay apart.
  m.ReplicasDesired = Has(spec, "replicas") ? Int32(spec, "replicas") : 1;
  const Json& strategy = Field(spec, "strategy");
  m.DeploymentStrategy = Str(strategy, "type");
  // The two limits belong to rolling updates, so other strategies leave them unset. A maxSurge of
  // "25%" is kept as written, while a plain number such as 1 gives an empty text through
  // IntOrStringText.
  if (m.DeploymentStrategy == "RollingUpdate") {
    const Json& ru = Field(strategy, "rollingUpdate");
    m.MaxUnavailable = IntOrStringText(Field(ru, "maxUnavailable"));
    m.MaxSurge = IntOrStringText(Field(ru, "maxSurge"));
  }
  m.Paused = B(spec, "paused");
  if (Has(spec, "selector")) m.Selectors = extractLabelSelector(Field(spec, "selector"));
  m.Replicas = Int32(status, "replicas");
  m.UpdatedReplicas = Int32(status, "updatedReplicas");
  m.ReadyReplicas = Int32(status, "readyReplicas");
  m.AvailableReplicas = Int32(status, "availableReplicas");
  m.UnavailableReplicas = Int32(status, "unavailableReplicas");
  m.ConditionMessage = extractDeploymentConditionMessage(Field(status, "conditions"));
  return m;
}

process::ReplicaSet extractReplicaSet(const Json& rs) {
  process::ReplicaSet m;
  const Json& spec = Field(rs, "spec");
  const Json& status = Field(rs, "status");
  m.Metadata = ExtractMetadata(Field(rs, "metadata"));
  // Same default as for deployments: absent means 1, an explicit 0 stays 0.
  m.ReplicasDesired = Has(spec, "replicas") ? Int32(spec, "replicas") : 1;
  if (Has(spec, "selector")) m.Selectors = extractLabelSelector(Field(spec, "selector"));
  m.Replicas = Int32(status, "replicas");
  m.FullyLabeledReplicas = Int32(status, "fullyLabeledReplicas");
  m.ReadyReplicas = Int32(status, "readyReplicas");
  m.AvailableReplicas = Int32(status, "availableReplicas");
  return m;
}

process::Job extractJob(const Json& j) {
  process::Job m;
  const Json& spec = Field(j, "spec");
  const Json& status = Field(j, "status");
  m.Metadata = ExtractMetadata(Field(j, "metadata"));
  // Spec here and Status below are created even when the JSON has neither, so both are present in
  // the result. The references s and st point into m, so emplacing either part again would leave
  // them dangling.
  auto& s = m.Spec.emplace();
  s.Parallelism = Int32(spec, "parallelism");
  s.Completions = Int32(spec, "completions");
  // The Kubernetes API defines this as a 64-bit field, unlike the counts around it, hence Int and
  // not Int32.
  s.ActiveDeadlineSeconds = Int(spec, "activeDeadlineSeconds");
  s.BackoffLimit = Int32(spec, "backoffLimit");
  s.ManualSelector = B(spec, "manualSelector");
  if (Has(spec, "selector")) s.Selectors = extractLabelSelector(Field(spec, "selector"));
  auto& st = m.Status.emplace();
  st.ConditionMessage = extractJobConditionMessage(Field(status, "conditions"));
  st.StartTime = UnixSeconds(Field(status, "startTime"));
  st.CompletionTime = UnixSeconds(Field(status, "completionTime"));
  st.Active = Int32(status, "active");
  st.Succeeded = Int32(status, "succeeded");
  st.Failed = Int32(status, "failed");
  return m;
}

process::CronJob extractCronJob(const Json& cj) {
  process::CronJob m;
  const Json& spec = Field(cj, "spec");
  const Json& status = Field(cj, "status");
  m.Metadata = ExtractMetadata(Field(cj, "metadata"));
  auto& s = m.Spec.emplace();
  s.Schedule = Str(spec, "schedule");
  s.ConcurrencyPolicy = Str(spec, "concurrencyPolicy");
  // A 64-bit field in the Kubernetes API, like the deadline of a job.
  s.StartingDeadlineSeconds = Int(spec, "startingDeadlineSeconds");
  s.Suspend = B(spec, "suspend");
  s.SuccessfulJobsHistoryLimit = Int32(spec, "successfulJobsHistoryLimit");
  s.FailedJobsHistoryLimit = Int32(spec, "failedJobsHistoryLimit");
  auto& st = m.Status.emplace();
  // For a cron job, active is a list of references to its running jobs, while for a job it is a
  // plain count of pods.
  if (const Json& active = Field(status, "active"); active.is_array()) {
    for (const auto& r : active) st.Active.push_back(ObjectRef(r));
  }
  st.LastScheduleTime = UnixSeconds(Field(status, "lastScheduleTime"));
  return m;
}

process::DaemonSet extractDaemonSet(const Json& ds) {
  process::DaemonSet m;
  const Json& spec = Field(ds, "spec");
  const Json& status = Field(ds, "status");
  m.Metadata = ExtractMetadata(Field(ds, "metadata"));
  auto& s = m.Spec.emplace();
  const Json& strategy = Field(spec, "updateStrategy");
  s.DeploymentStrategy = Str(strategy, "type");
  // rollingUpdate may be absent even with this type. The nested Field calls then yield a value
  // that isn't text, and IntOrStringText makes it an empty string.
  if (s.DeploymentStrategy == "RollingUpdate") {
    s.MaxUnavailable = IntOrStringText(Field(Field(strategy, "rollingUpdate"), "maxUnavailable"));
  }
  s.MinReadySeconds = Int32(spec, "minReadySeconds");
  s.RevisionHistoryLimit = Int32(spec, "revisionHistoryLimit");
  if (Has(spec, "selector")) s.Selectors = extractLabelSelector(Field(spec, "selector"));
  auto& st = m.Status.emplace();
  st.CurrentNumberScheduled = Int32(status, "currentNumberScheduled");
  st.NumberMisscheduled = Int32(status, "numberMisscheduled");
  st.DesiredNumberScheduled = Int32(status, "desiredNumberScheduled");
  st.NumberReady = Int32(status, "numberReady");
  st.UpdatedNumberScheduled = Int32(status, "updatedNumberScheduled");
  st.NumberAvailable = Int32(status, "numberAvailable");
  st.NumberUnavailable = Int32(status, "numberUnavailable");
  return m;
}

process::StatefulSet extractStatefulSet(const Json& ss) {
  process::StatefulSet m;
  const Json& spec = Field(ss, "spec");
  const Json& status = Field(ss, "status");
  m.Metadata = ExtractMetadata(Field(ss, "metadata"));
  auto& s = m.Spec.emplace();
  s.DesiredReplicas = Int32(spec, "replicas");
  s.ServiceName = Str(spec, "serviceName");
  s.PodManagementPolicy = Str(spec, "podManagementPolicy");
  const Json& strategy = Field(spec, "updateStrategy");
  s.UpdateStrategy = Str(strategy, "type");
  // The partition limits a rolling update to the pods whose ordinal is at least that number: with
  // 5 replicas and partition 2, pods 2, 3 and 4 are updated. It has no meaning for other
  // strategies, so it is left unset there.
  if (s.UpdateStrategy == "RollingUpdate") s.Partition = Int32(Field(strategy, "rollingUpdate"), "partition");
  if (Has(spec, "selector")) s.Selectors = extractLabelSelector(Field(spec, "selector"));
  auto& st = m.Status.emplace();
  st.Replicas = Int32(status, "replicas");
  st.ReadyReplicas = Int32(status, "readyReplicas");
  st.CurrentReplicas = Int32(status, "currentReplicas");
  st.UpdatedReplicas = Int32(status, "updatedReplicas");
  return m;
}

// ---- services ----

std::vector<process::LabelSelectorRequirement> extractServiceSelector(const Json& selector) {
  // A service selector is a plain label map without a matchLabels level, so extractLabelSelector
  // would look in the wrong place. The output has the same form as there, one In requirement per
  // label, and a selector that isn't an object gives an empty list.
  std::vector<process::LabelSelectorRequirement> out;
  if (!selector.is_object()) return out;
  out.reserve(selector.size());
  for (auto it = selector.begin(); it != selector.end(); ++it) {
    auto& r = out.emplace_back();
    r.Key = it.key();
    r.Operator = "In";
    r.Values = {it->is_string() ? it->get<std::string>() : it->dump()};
  }
  return out;
}

process::Service extractService(const Json& s) {
  process::Service m;
  const Json& spec = Field(s, "spec");
  const Json& status = Field(s, "status");
  m.Metadata = ExtractMetadata(Field(s, "metadata"));
  auto& sp = m.Spec.emplace();
  // Status is created for any service type, though only load balancers put something in it below.
  auto& st = m.Status.emplace();
  sp.Type = Str(spec, "type");
  sp.ExternalIPs = Strings(spec, "externalIPs");
  sp.ExternalTrafficPolicy = Str(spec, "externalTrafficPolicy");
  sp.SessionAffinity = Str(spec, "sessionAffinity");
  sp.PublishNotReadyAddresses = B(spec, "publishNotReadyAddresses");
  if (Has(spec, "ipFamilies")) {
    std::string joined;
    // The separator is added only once there is text before it: ["IPv4", "IPv6"] gives "IPv4,
    // IPv6" and ["IPv4"] gives "IPv4".
    for (const auto& f : Strings(spec, "ipFamilies")) joined += (joined.empty() ? "" : ", ") + f;
    sp.IpFamily = joined;
  }
  // The config part is created only when a timeout is given, so its presence says that one was
  // set.
  if (const Json& ip = Field(Field(spec, "sessionAffinityConfig"), "clientIP"); Has(ip, "timeoutSeconds")) {
    sp.SessionAffinityConfig.emplace().ClientIPTimeoutSeconds = Int32(ip, "timeoutSeconds");
  }
  // An ExternalName service is a DNS alias without a cluster IP, so only one of the two fields is
  // filled.
  if (sp.Type == "ExternalName") {
    sp.ExternalName = Str(spec, "externalName");
  } else {
    sp.ClusterIP = Str(spec, "clusterIP");
  }
  // The fields in this block are filled for load balancers only, even if the JSON of another type
  // holds them. Type and ExternalTrafficPolicy must already be set in sp, since the conditions
  // here read them from there.
  if (sp.Type == "LoadBalancer") {
    sp.LoadBalancerIP = Str(spec, "loadBalancerIP");
    sp.LoadBalancerSourceRanges = Strings(spec, "loadBalancerSourceRanges");
    if (sp.ExternalTrafficPolicy == "Local") sp.HealthCheckNodePort = Int32(spec, "healthCheckNodePort");
    if (const Json& ing = Field(Field(status, "loadBalancer"), "ingress"); ing.is_array()) {
      for (const auto& e : ing) {
        // A hostname wins over an IP when an entry has both, and an entry with neither is dropped,
        // so the result can be shorter than the ingress list.
        if (std::string h = Str(e, "hostname"); !h.empty()) {
          st.LoadBalancerIngress.push_back(h);
        } else if (std::string ip = Str(e, "ip"); !ip.empty()) {
          st.LoadBalancerIngress.push_back(ip);
        }
      }
    }
  }
  if (Has(spec, "selector")) sp.Selectors = extractServiceSelector(Field(spec, "selector"));
  if (const Json& ports = Field(spec, "ports"); ports.is_array()) {
    for (const auto& p : ports) {
      auto& o = sp.Ports.emplace_back();
      o.Name = Str(p, "name");
      o.Protocol = Str(p, "protocol");
      o.Port = Int32(p, "port");
      const Json& tp = Field(p, "targetPort");
      // targetPort may be the name of a container port or a number: "http" stays "http", 8080
      // becomes "8080", and an absent one gives an empty text.
      o.TargetPort =
          tp.is_string() ? tp.get<std::string>() : (tp.is_number() ? std::to_string(Int(p, "targetPort")) : "");
      o.NodePort = Int32(p, "nodePort");
    }
  }
  return m;
}

// ---- nodes ----

std::vector<process::Taint> extractTaints(const Json& taints) {
  std::vector<process::Taint> out;
  if (!taints.is_array()) return out;
  for (const auto& t : taints) {
    auto& o = out.emplace_back();
    o.Key = Str(t, "key");
    o.Value = Str(t, "value");
    o.Effect = Str(t, "effect");
    // Kubernetes writes timeAdded for NoExecute taints only, so it is often absent.
    o.TimeAdded = UnixSeconds(Field(t, "timeAdded"));
  }
  return out;
}

// Combines the Ready condition with the spec's unschedulable flag, which is why it takes the whole
// node. Without a Ready condition the word is "Unknown"; a Ready condition with any status other
// than "True", even "Unknown", gives "NotReady". If a type is listed twice, the last entry counts.
// The comma form is what convertNodeStatusToTags splits again.
std::string computeNodeStatus(const Json& n) {
  std::map<std::string, std::string> byType;
  if (const Json& conds = Field(Field(n, "status"), "conditions"); conds.is_array()) {
    for (const auto& c : conds) byType[Str(c, "type")] = Str(c, "status");
  }
  std::string status = "Unknown";
  if (auto it = byType.find("Ready"); it != byType.end()) status = it->second == "True" ? "Ready" : "NotReady";
  if (B(Field(n, "spec"), "unschedulable")) status += ",SchedulingDisabled";
  return status;
}

// Splits the text of computeNodeStatus at its commas. SchedulingDisabled becomes a tag of its own
// kind and not a node_status, and node_schedulable:true is added only if that word never came up,
// so exactly one value of node_schedulable is given for a status that names it at most once.
std::vector<std::string> convertNodeStatusToTags(const std::string& status) {
  std::vector<std::string> tags;
  bool unschedulable = false;
  size_t start = 0;
  // For "Ready,SchedulingDisabled", 24 characters long, the first comma is at 5 and the next part
  // starts at 6. No further comma is found, so comma becomes 24 and start 25, which ends the loop.
  // An empty status makes one pass with an empty part and yields only node_schedulable:true.
  while (start <= status.size()) {
    size_t comma = status.find(',', start);
    if (comma == std::string::npos) comma = status.size();
    std::string part = status.substr(start, comma - start);
    start = comma + 1;
    if (part.empty()) continue;
    if (part == "SchedulingDisabled") {
      unschedulable = true;
      tags.push_back("node_schedulable:false");
    } else {
      tags.push_back("node_status:" + ToLower(part));
    }
  }
  if (!unschedulable) tags.push_back("node_schedulable:true");
  return tags;
}

// Collects roles from two label styles into a set, which sorts them and merges a role given in
// both styles.
std::vector<std::string> findNodeRoles(const Json& labels) {
  std::set<std::string> roles;
  if (labels.is_object()) {
    constexpr std::string_view kPrefix = "node-role.kubernetes.io/";
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      const std::string& key = it.key();
      if (key.starts_with(kPrefix)) {
        // Here the role is the rest of the key and the value is ignored:
        // "node-role.kubernetes.io/worker" gives "worker". The bare prefix names no role and is
        // skipped.
        if (key.size() > kPrefix.size()) roles.insert(key.substr(kPrefix.size()));
      } else if (key == "kubernetes.io/role" && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        // In this style the role is the label's value. The type check above must come before
        // get_ref, which throws on a value that isn't text.
        roles.insert(it->get<std::string>());
      }
    }
  }
  return {roles.begin(), roles.end()};
}

process::Node extractNode(const Json& n) {
  process::Node m;
  const Json& spec = Field(n, "spec");
  const Json& status = Field(n, "status");
  m.Metadata = ExtractMetadata(Field(n, "metadata"));
  m.PodCIDR = Str(spec, "podCIDR");
  m.PodCIDRs = Strings(spec, "podCIDRs");
  m.ProviderID = Str(spec, "providerID");
  m.Unschedulable = B(spec, "unschedulable");
  m.Taints = extractTaints(Field(spec, "taints"));
  auto& st = m.Status.emplace();
  setSupportedResources(status, st, {"pods", "memory"}, false);
  // CPU amounts are often fractions of a core, such as "500m" for half a core, so they are read in
  // milli form, apart from pods and memory.
  setSupportedResources(status, st, {"cpu"}, true);
  if (const Json& addrs = Field(status, "addresses"); addrs.is_array()) {
    // The map keeps one address per type, so a later address of the same type replaces the earlier
    // one.
    for (const auto& a : addrs) st.NodeAddresses[Str(a, "type")] = Str(a, "address");
  }
  if (const Json& conds = Field(status, "conditions"); conds.is_array()) {
    for (const auto& c : conds) {
      auto& o = st.Conditions.emplace_back();
      o.Type = Str(c, "type");
      o.Status = Str(c, "status");
      o.Reason = Str(c, "reason");
      o.Message = Str(c, "message");
      o.LastTransitionTime = UnixSeconds(Field(c, "lastTransitionTime"));
    }
  }
  st.Status = computeNodeStatus(n);
  const Json& info = Field(status, "nodeInfo");
  st.KubeletVersion = Str(info, "kubeletVersion");
  st.KubeProxyVersion = Str(info, "kubeProxyVersion");
  st.OperatingSystem = Str(info, "operatingSystem");
  st.Architecture = Str(info, "architecture");
  st.KernelVersion = Str(info, "kernelVersion");
  st.OsImage = Str(info, "osImage");
  st.ContainerRuntimeVersion = Str(info, "containerRuntimeVersion");
  if (const Json& images = Field(status, "images"); images.is_array()) {
    for (const auto& i : images) {
      auto& o = st.Images.emplace_back();
      o.Names = Strings(i, "names");
      o.SizeBytes = Int(i, "sizeBytes");
    }
  }
  // Read from the JSON and not from m.Metadata, because findNodeRoles works on the label object
  // itself.
  m.Roles = findNodeRoles(Field(Field(n, "metadata"), "labels"));
  return m;
}

// ---- storage ----

std::string extractVolumeSource(const Json& spec) {
  // Left is the key looked for in the volume's spec, right the type name reported in the payload.
  static const std::pair<const char*, const char*> kSources[] = {{"hostPath", "HostPath"},
                                                                 {"gcePersistentDisk", "GCEPersistentDisk"},
                                                                 {"awsElasticBlockStore", "AWSElasticBlockStore"},
                                                                 {"quobyte", "Quobyte"},
                                                                 {"cinder", "Cinder"},
                                                                 {"photonPersistentDisk", "PhotonPersistentDisk"},
                                                                 {"portworxVolume", "PortworxVolume"},
                                                                 {"scaleIO", "ScaleIO"},
                                                                 {"cephfs", "CephFS"},
                                                                 {"storageos", "StorageOS"},
                                                                 {"fc", "FC"},
                                                                 {"azureFile", "AzureFile"},
                                                                 {"flexVolume", "FlexVolume"},
                                                                 {"flocker", "Flocker"},
                                                                 {"csi", "CSI"}};
  // The first key found in table order wins. A Kubernetes volume has a single source, so the order
  // rarely matters: a spec with "csi" gives "CSI", and a source that isn't in the table gives
  // "<unknown>".
  for (const auto& [key, name] : kSources) {
    if (Has(spec, key)) return name;
  }
  return "<unknown>";
}

process::PersistentVolume extractPersistentVolume(const Json& pv) {
  process::PersistentVolume m;
  const Json& spec = Field(pv, "spec");
  const Json& status = Field(pv, "status");
  m.Metadata = ExtractMetadata(Field(pv, "metadata"));
  auto& sp = m.Spec.emplace();
  Storage(Field(spec, "capacity"), sp.Capacity);
  // Takes the whole spec, since the source's key sits directly in it next to the other fields.
  sp.PersistentVolumeType = extractVolumeSource(spec);
  sp.AccessModes = Strings(spec, "accessModes");
  // A volume that was never bound has no claimRef, and ClaimRef then stays unset.
  if (Has(spec, "claimRef")) sp.ClaimRef = ObjectRef(Field(spec, "claimRef"));
  sp.PersistentVolumeReclaimPolicy = Str(spec, "persistentVolumeReclaimPolicy");
  sp.StorageClassName = Str(spec, "storageClassName");
  sp.MountOptions = Strings(spec, "mountOptions");
  sp.VolumeMode = Str(spec, "volumeMode");
  if (const Json& terms = Field(Field(Field(spec, "nodeAffinity"), "required"), "nodeSelectorTerms");
      terms.is_array()) {
    for (const auto& t : terms) {
      // Terms are alternatives: a node has to match only one of them, but all requirements inside
      // that one. Each term therefore keeps its own entry, as merging them into one list would
      // change the meaning.
      auto& o = sp.NodeAffinity.emplace_back();
      o.MatchExpressions = Requirements(Field(t, "matchExpressions"));
      o.MatchFields = Requirements(Field(t, "matchFields"));
    }
  }
  auto& st = m.Status.emplace();
  st.Phase = Str(status, "phase");
  st.Message = Str(status, "message");
  st.Reason = Str(status, "reason");
  return m;
}

process::PersistentVolumeClaim extractPersistentVolumeClaim(const Json& pvc) {
  process::PersistentVolumeClaim m;
  const Json& spec = Field(pvc, "spec");
  const Json& status = Field(pvc, "status");
  m.Metadata = ExtractMetadata(Field(pvc, "metadata"));
  auto& sp = m.Spec.emplace();
  sp.VolumeName = Str(spec, "volumeName");
  // Created even when the claim has no requests or limits; both maps are then empty. res is filled
  // further down through this reference.
  auto& res = sp.Resources.emplace();
  auto& st = m.Status.emplace();
  st.Phase = Str(status, "phase");
  // DataSource is set only for claims that start from existing data, such as a snapshot or another
  // claim.
  if (const Json& ds = Field(spec, "dataSource"); !ds.is_null()) {
    auto& o = sp.DataSource.emplace();
    o.Kind = Str(ds, "kind");
    o.Name = Str(ds, "name");
    o.ApiGroup = Str(ds, "apiGroup");
  }
  sp.VolumeMode = Str(spec, "volumeMode");
  sp.StorageClassName = Str(spec, "storageClassName");
  sp.AccessModes = Strings(spec, "accessModes");
  // Sizes end up in bytes: a request of "10Gi" gives 10737418240.
  Storage(Field(Field(spec, "resources"), "requests"), res.Requests);
  Storage(Field(Field(spec, "resources"), "limits"), res.Limits);
  if (Has(spec, "selector")) sp.Selector = extractLabelSelector(Field(spec, "selector"));
  st.AccessModes = Strings(status, "accessModes");
  // This is the size of the volume actually bound, which can be larger than the request, so it is
  // kept apart from Resources.
  Storage(Field(status, "capacity"), st.Capacity);
  if (const Json& conds = Field(status, "conditions"); conds.is_array()) {
    for (const auto& c : conds) {
      auto& o = st.Conditions.emplace_back();
      o.Type = Str(c, "type");
      o.Status = Str(c, "status");
      o.Reason = Str(c, "reason");
      o.Message = Str(c, "message");
      o.LastProbeTime = UnixSeconds(Field(c, "lastProbeTime"));
      o.LastTransitionTime = UnixSeconds(Field(c, "lastTransitionTime"));
    }
  }
  return m;
}

// ---- access control ----

process::Role extractRole(const Json& r) {
  process::Role m;
  m.Metadata = ExtractMetadata(Field(r, "metadata"));
  // Rules that aren't a list, such as a null, give an empty Rules.
  m.Rules = extractPolicyRules(Field(r, "rules"));
  return m;
}

process::ClusterRole extractClusterRole(const Json& cr) {
  process::ClusterRole m;
  m.Metadata = ExtractMetadata(Field(cr, "metadata"));
  m.Rules = extractPolicyRules(Field(cr, "rules"));
  if (const Json& sel = Field(Field(cr, "aggregationRule"), "clusterRoleSelectors"); sel.is_array()) {
    for (const auto& s : sel) {
      // The requirements of all selectors go into one list, so the borders between selectors are
      // not kept: two selectors with one label each give two entries, just as one selector with
      // two labels does.
      for (auto& r : extractLabelSelector(s)) m.AggregationRules.push_back(std::move(r));
    }
  }
  return m;
}

process::RoleBinding extractRoleBinding(const Json& rb) {
  process::RoleBinding m;
  m.Metadata = ExtractMetadata(Field(rb, "metadata"));
  // The binding stores only the reference to its role; the role's rules aren't looked up here.
  m.RoleRef = RoleRef(Field(rb, "roleRef"));
  m.Subjects = extractSubjects(Field(rb, "subjects"));
  return m;
}

process::ClusterRoleBinding extractClusterRoleBinding(const Json& crb) {
  process::ClusterRoleBinding m;
  m.Metadata = ExtractMetadata(Field(crb, "metadata"));
  // Same steps as for a RoleBinding, but into a message type of its own, so a field added to one
  // must be added to the other by hand.
  m.RoleRef = RoleRef(Field(crb, "roleRef"));
  m.Subjects = extractSubjects(Field(crb, "subjects"));
  return m;
}

process::ServiceAccount extractServiceAccount(const Json& sa) {
  process::ServiceAccount m;
  m.Metadata = ExtractMetadata(Field(sa, "metadata"));
  m.AutomountServiceAccountToken = ::kelvane::orchestrator::Bool(sa, "automountServiceAccountToken");
  if (const Json& secrets = Field(sa, "secrets"); secrets.is_array()) {
    for (const auto& s : secrets) m.Secrets.push_back(ObjectRef(s));
  }
  if (const Json& pulls = Field(sa, "imagePullSecrets"); pulls.is_array()) {
    // Image pull secrets are local references made of a name alone, so unlike the secrets above
    // they don't go through ObjectRef.
    for (const auto& p : pulls) m.ImagePullSecrets.emplace_back().Name = Str(p, "name");
  }
  return m;
}

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
