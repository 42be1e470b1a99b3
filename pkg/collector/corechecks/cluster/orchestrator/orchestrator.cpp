/*
 * Implements a check that lists Kubernetes objects from informer caches and passes them to the
 * sender in batches. `Configure` reads the settings, connects to the API server, starts an
 * informer for each requested kind and keeps its lister; `Run` settles whether this process should
 * collect, then walks the kinds in a fixed order. A kind without a lister is skipped, so
 * `listers_` decides what gets sent. Batches are numbered from one atomic counter, and the node
 * and cluster messages share a number. Stopping cancels the context that the informers were
 * started with.
 */
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator.h"

#include <random>

#include "pkg/collector/corechecks/cluster/instance.h"
#include "pkg/collector/corechecks/cluster/leader.h"
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator_impl.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/clustername/lookup.h"
#include "pkg/util/log/log.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {

namespace korch = ::kelvane::orchestrator;

// The table that `Configure` matches collector names against. A name here must equal the string
// `RunKinds` looks up, or the kind would be cached and not sent. Workloads, services and nodes are
// on by default; volumes, RBAC kinds and service accounts are collected only when the instance
// names them. The vector is static, so pointers to its entries stay valid.
const std::vector<CollectorKind>& CollectorKinds() {
  static const std::vector<CollectorKind> kinds = {
      {"pods", "Pod", apiserver::kPods, true, true},
      {"deployments", "Deployment", {"apps", "v1", "deployments", true}, false, true},
      {"replicasets", "ReplicaSet", {"apps", "v1", "replicasets", true}, false, true},
      {"services", "Service", apiserver::kServices, false, true},
      {"nodes", "Node", apiserver::kNodes, false, true},
      {"jobs", "Job", {"batch", "v1", "jobs", true}, false, true},
      {"cronjobs", "CronJob", {"batch", "v1beta1", "cronjobs", true}, false, true},
      {"daemonsets", "DaemonSet", {"apps", "v1", "daemonsets", true}, false, true},
      {"statefulsets", "StatefulSet", {"apps", "v1", "statefulsets", true}, false, true},
      {"persistentvolumes", "PersistentVolume", {"", "v1", "persistentvolumes", false}, false, false},
      {"persistentvolumeclaims", "PersistentVolumeClaim", {"", "v1", "persistentvolumeclaims", true}, false, false},
      {"roles", "Role", {"rbac.authorization.k8s.io", "v1", "roles", true}, false, false},
      {"rolebindings", "RoleBinding", {"rbac.authorization.k8s.io", "v1", "rolebindings", true}, false, false},
      {"clusterroles", "ClusterRole", {"rbac.authorization.k8s.io", "v1", "clusterroles", false}, false, false},
      {"clusterrolebindings",
       "ClusterRoleBinding",
       {"rbac.authorization.k8s.io", "v1", "clusterrolebindings", false},
       false,
       false},
      {"serviceaccounts", "ServiceAccount", {"", "v1", "serviceaccounts", true}, false, false},
  };
  return kinds;
}

namespace {

// Picks the starting point of a check's group counter. The mask clears the top bit, so the start
// is between 0 and 2147483647; later IDs may still turn negative when the counter wraps. The
// generator is shared by all checks in the process and is not thread-safe, hence the lock.
int32_t RandomGroupID() {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  return static_cast<int32_t>(rng() & 0x7fffffff);
}

}  // namespace

// Turns the instance text into settings. Keys other than the two read here are ignored, and text
// that is not a map gives the defaults: no election skip and no named collectors.
std::expected<OrchestratorInstance, util::Error> ParseInstance(const std::string& text) {
  OrchestratorInstance inst;
  auto doc = util::ParseYaml(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->IsMap()) return inst;
  if (const auto* skip = doc->Find(kSkipLeaderElection)) {
    if (util::Error err = ReadLeaderSkip(*skip, inst.LeaderSkip)) return std::unexpected(err);
  }
  if (const auto* col = doc->Find("collectors")) {
    // An empty `collectors:` key is null and counts as absent, while a single scalar such as
    // `collectors: pods` is an error. The names themselves are not checked here; `Configure` does
    // that.
    if (col->IsSequence()) {
      for (const auto& item : col->items()) inst.Collectors.push_back(item.scalar());
    } else if (!col->IsNull()) {
      return std::unexpected(util::Error("collectors: a list of names is expected"));
    }
  }
  return inst;
}

OrchestratorCheck::OrchestratorCheck()
    : CheckBase(kCheckName),
      orchestratorConfig_(korch::config::NewDefaultOrchestratorConfig()),
      groupID_(RandomGroupID()),
      isCLCRunner_(::kelvane::config::IsCLCRunner()),
      podTagger_([](std::string_view entity) { return tagger::Tag(entity, tagger::collectors::HighCardinality); }) {
  // The stop context exists from construction on, so `Cancel` and the destructor work even if
  // `Configure` was not called or failed early.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  stopCtx_ = ctx;
  stop_ = cancel;
}

OrchestratorCheck::~OrchestratorCheck() {
  // Shares the `stopped_` flag with `Cancel`: whichever comes first sets it and calls `stop_`, and
  // the other finds it set. This ends the informers of a check that is dropped without being
  // cancelled.
  if (!stopped_.exchange(true) && stop_) stop_();
}

// Runs from cheap checks to costly ones and returns at the first error, so the wait for the API
// server and the start of informers are reached only with the feature enabled, a cluster name, a
// readable instance and a cluster ID.
util::Error OrchestratorCheck::Configure(const integration::Data& instance, const integration::Data& initConfig,
                                         const std::string& source) {
  BuildID(instance, initConfig);
  if (util::Error err = CommonConfigure(instance, source)) return err;
  const auto& cfg = ::kelvane::config::Global();
  auto& oc = *orchestratorConfig_;
  oc.OrchestrationCollectionEnabled = cfg.GetBool("orchestrator_explorer.enabled");
  if (!oc.OrchestrationCollectionEnabled) {
    return util::Error("orchestrator check is configured but the feature is disabled");
  }
  oc.IsScrubbingEnabled = cfg.GetBool("orchestrator_explorer.container_scrubbing.enabled");
  oc.ExtraTags = cfg.GetStringSlice("orchestrator_explorer.extra_tags");
  // The words a user named are masked too.
  oc.Scrubber->AddCustomSensitiveWords(cfg.GetStringSlice("orchestrator_explorer.custom_sensitive_words"));
  // A failed hostname lookup is not fatal: the cluster name lookup then gets an empty host, and
  // only an empty cluster name stops the configuration.
  const std::string host = hostname::GetHostname(util::Background()).value_or("");
  oc.KubeClusterName = clustername::GetClusterName(util::Background(), host);
  if (oc.KubeClusterName.empty()) return util::Error("orchestrator check is configured but the cluster name is empty");
  auto inst = ParseInstance(instance.str());
  if (!inst) {
    log::Error("could not parse the config for the API server");
    return inst.error();
  }
  instance_ = std::move(*inst);
  auto cid = clustername::GetClusterID();
  if (!cid) return cid.error();
  clusterID_ = *cid;
  // Blocks for at most ten seconds waiting for the API server. The timeout context is cancelled as
  // soon as the wait ends, before the result is looked at, so it is released on failure as well.
  auto [waitCtx, cancelWait] = util::WithTimeout(util::Background(), std::chrono::seconds(10));
  auto client = apiserver::WaitForAPIClient(waitCtx);
  cancelWait();
  if (!client) return client.error();
  apiClient_ = *client;
  std::vector<std::string> names = instance_.Collectors;
  // An absent list and an empty one both select the default kinds. A list holding only unknown
  // names does not: it leaves no listers, and runs then send nothing.
  if (names.empty()) {
    for (const auto& k : CollectorKinds()) {
      if (k.byDefault) names.push_back(k.name);
    }
  }
  // Keyed by informer name, so a collector listed twice gives one entry to start and sync.
  std::map<apiserver::InformerName, std::shared_ptr<apiserver::SharedInformer>> informers;
  for (const auto& name : names) {
    const CollectorKind* kind = nullptr;
    for (const auto& k : CollectorKinds()) {
      if (name == k.name) kind = &k;
    }
    if (kind == nullptr) {
      Warnf("Unsupported collector: %s", name);
      continue;
    }
    // Pods come from a factory of their own, the one for unassigned pods; the other kinds share
    // the general one.
    auto& factory = kind->fromUnassignedPods ? apiClient_->UnassignedPodInformerFactory : apiClient_->InformerFactory;
    if (!factory) return util::Errorf("no informer factory for %s", name);
    auto inf = factory->InformerFor(kind->resource);
    informers[kind->informerKey] = inf;
    listers_.insert_or_assign(kind->name, inf->GetLister());
  }
  // Started only after the loop, so a missing factory for a later name returns before any informer
  // has been started here. The context ties them to `Cancel` and the destructor.
  for (const auto& [_, inf] : informers) inf->Start(stopCtx_);
  // The callbacks below hold their own reference to the client, so they do not depend on `this` or
  // on `apiClient_` staying set. They are called while the cluster message is built in
  // `processNodes`.
  auto api = apiClient_;
  cluster_.kubeSystemNamespace = [api]() -> std::expected<korch::Json, util::Error> {
    auto ns = api->Cl->Get(apiserver::kNamespaces, "", "kube-system");
    if (!ns) return std::unexpected(ns.error());
    return std::move(*ns);
  };
  cluster_.serverGitVersion = [api]() -> std::expected<std::string, util::Error> {
    auto v = api->GetVersion();
    if (!v) return std::unexpected(v.error());
    return korch::Str(*v, "gitVersion");
  };
  return apiserver::SyncInformers(informers);
}

util::Error OrchestratorCheck::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  // Skipping the election takes both conditions: the option set in an instance outside a
  // cluster-check runner has no effect.
  if (!(isCLCRunner_ && instance_.LeaderSkip)) {
    if (!::kelvane::config::Global().GetBool("leader_election")) {
      return log::Error("Leader Election not enabled. The fleetward will not run the check.");
    }
    auto [leader, err] = RunLeaderElection();
    // Neither outcome fails the run. Not being the leader is normal for a replica and gets a debug
    // line; other election errors give a warning. Both return no error and send nothing.
    if (err) {
      if (err == apiserver::NotLeaderError()) {
        log::Debugf("Not leader (leader is %q). Skipping the Orchestrator check", leader);
      } else {
        Warn("Leader Election error. Not running the Orchestrator check.");
      }
      return {};
    }
    log::Tracef("Current leader: %q, running the Orchestrator check", leader);
  }
  RunKinds(**sender);
  return {};
}

// The order is fixed here and does not follow the instance's list. Group IDs rise in this order,
// and a kind that is not collected uses none.
void OrchestratorCheck::RunKinds(aggregator::Sender& sender) {
  processKind(sender, "deployments", "Unable to list deployments: %s", processDeploymentList, korch::K8sDeployment);
  processKind(sender, "replicasets", "Unable to list replica sets: %s", processReplicaSetList, korch::K8sReplicaSet);
  processPods(sender);
  processKind(sender, "services", "Unable to list services: %s", processServiceList, korch::K8sService);
  processNodes(sender);
  processKind(sender, "jobs", "Unable to list jobs: %s", processJobList, korch::K8sJob);
  processKind(sender, "cronjobs", "Unable to list cron jobs: %s", processCronJobList, korch::K8sCronJob);
  processKind(sender, "daemonsets", "Unable to list daemonSets: %s", processDaemonSetList, korch::K8sDaemonSet);
  processKind(sender, "statefulsets", "Unable to list StatefulSets: %s", processStatefulSetList, korch::K8sStatefulSet);
  processKind(sender, "persistentvolumes", "Unable to list pv: %s", processPersistentVolumeList,
              korch::K8sPersistentVolume);
  processKind(sender, "persistentvolumeclaims", "Unable to list pvcs: %s", processPersistentVolumeClaimList,
              korch::K8sPersistentVolumeClaim);
  processKind(sender, "roles", "Unable to list roles: %s", processRoleList, korch::K8sRole);
  processKind(sender, "rolebindings", "Unable to list role bindings: %s", processRoleBindingList,
              korch::K8sRoleBinding);
  processKind(sender, "clusterroles", "Unable to list cluster roles: %s", processClusterRoleList,
              korch::K8sClusterRole);
  processKind(sender, "clusterrolebindings", "Unable to list cluster role bindings: %s", processClusterRoleBindingList,
              korch::K8sClusterRoleBinding);
  processKind(sender, "serviceaccounts", "Unable to list service accounts: %s", processServiceAccountList,
              korch::K8sServiceAccount);
}

// `fetch_add` returns the value before the addition, so one is added again to get the ID just
// stored: from 7, the counter becomes 8 and 8 is returned.
int32_t OrchestratorCheck::nextGroupID() {
  // The counter wraps from the largest group ID to the smallest: the add is
  // done on the unsigned value, whose conversion back is modular.
  return static_cast<int32_t>(static_cast<uint32_t>(groupID_.fetch_add(1)) + 1u);
}

// Null means the kind is not collected, which callers treat as nothing to do. The pointer refers
// into `listers_` and is valid until that entry is replaced or removed.
const apiserver::Lister* OrchestratorCheck::lister(const char* name) const {
  auto it = listers_.find(name);
  return it == listers_.end() ? nullptr : &it->second;
}

template <class F>
void OrchestratorCheck::processKind(aggregator::Sender& sender, const char* name, const char* /*warning*/, F&& list,
                                    korch::NodeType kind) {
  // Listing a lister's cache cannot fail, so the kind's list warning is
  // never given.
  const apiserver::Lister* l = lister(name);
  if (l == nullptr) return;
  // An empty list is not skipped: it still takes a group ID and makes a sender call, whose message
  // list is then empty.
  const Objects objects = l->List();
  const int32_t groupID = nextGroupID();
  sender.OrchestratorMetadata(list(objects, groupID, *orchestratorConfig_, clusterID_), clusterID_, kind);
}

// Separate from `processKind` because `ProcessPodList` takes further arguments, among them the
// tagger, and its results must be wrapped into `Messages` before sending.
void OrchestratorCheck::processPods(aggregator::Sender& sender) {
  const apiserver::Lister* l = lister("pods");
  if (l == nullptr) return;
  const Objects objects = l->List();
  const int32_t groupID = nextGroupID();
  auto pods = korch::ProcessPodList(objects, groupID, "", clusterID_, *orchestratorConfig_, podTagger_);
  Messages msgs;
  msgs.reserve(pods.size());
  for (auto& p : pods) msgs.emplace_back(std::move(p));
  sender.OrchestratorMetadata(std::move(msgs), clusterID_, korch::K8sPod);
}

// Sends the nodes first, then a cluster message built from the totals of the same listing and
// carrying the same group ID. This order means that a failure to get the cluster's details costs
// only the cluster message.
void OrchestratorCheck::processNodes(aggregator::Sender& sender) {
  const apiserver::Lister* l = lister("nodes");
  if (l == nullptr) return;
  const Objects objects = l->List();
  const int32_t groupID = nextGroupID();
  NodesResult nodes = processNodesList(objects, groupID, *orchestratorConfig_, clusterID_);
  sender.OrchestratorMetadata(std::move(nodes.messages), clusterID_, korch::K8sNode);
  auto cluster = extractClusterMessage(*orchestratorConfig_, clusterID_, cluster_, groupID, nodes.cluster);
  if (!cluster) {
    Warnf("Could not collect orchestrator cluster information: %s, will still send nodes information", cluster.error());
    return;
  }
  // An empty optional is the unchanged cluster: no error, and no sender call.
  if (*cluster) {
    Messages one;
    one.push_back(std::move(**cluster));
    sender.OrchestratorMetadata(std::move(one), clusterID_, korch::K8sCluster);
  }
}

void OrchestratorCheck::Cancel() {
  log::Infof("Shutting down informers used by the check '%s'", ID());
  // The stop signal is given once; a second Cancel does nothing more.
  if (!stopped_.exchange(true) && stop_) stop_();
  CommonCancel();
}

// Puts in place what `Configure` would have set up, so `RunKinds` can work without an API server.
// The configuration and the group counter are left as they are.
void OrchestratorCheck::SetForTest(ListerMap listers, ClusterSource cluster, korch::PodTagger tagger,
                                   std::string clusterID, bool clcRunner, OrchestratorInstance instance) {
  listers_ = std::move(listers);
  cluster_ = std::move(cluster);
  podTagger_ = std::move(tagger);
  clusterID_ = std::move(clusterID);
  isCLCRunner_ = clcRunner;
  instance_ = std::move(instance);
}

check::CheckPtr OrchestratorFactory() { return std::make_shared<OrchestratorCheck>(); }

void RegisterOrchestratorCheck() { RegisterCheck(kCheckName, OrchestratorFactory); }

}  // namespace kelvane::collector::corechecks::cluster::orchestrator
