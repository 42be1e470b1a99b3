/*
 * Feeds hand-built Kubernetes objects to the list processors and checks the messages they return:
 * how many objects go in a message, what is masked, which tags are made, and how node totals feed
 * the cluster message. The helpers give objects fresh UIDs, because an object whose UID and
 * resource version were already processed yields no message. The node test runs in steps:
 * `processNodesList` returns messages and a cluster summary, which is then passed to
 * `extractClusterMessage` with a stubbed source. Later steps there depend on what earlier ones
 * left in the caches.
 */
#include "pkg/collector/corechecks/cluster/orchestrator/list.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/orchestrator/orchestrator.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {
namespace {

using ::kelvane::orchestrator::Json;

// UIDs unique to each test: the resource-version cache is process-wide.
std::string UID(std::string_view what) {
  static std::atomic<int> n{0};
  // One counter serves all prefixes, so two calls with "pv" might give pv-7 and pv-8, and two
  // objects of a list cannot collide.
  return std::string(what) + "-" + std::to_string(n++);
}

// Starts from the default configuration and pins the values the tests compare against; `max` sets
// how many objects a message may hold.
std::unique_ptr<OrchestratorConfig> Config(int64_t max = 100) {
  auto c = ::kelvane::orchestrator::config::NewDefaultOrchestratorConfig();
  c->KubeClusterName = "c1";
  c->IsScrubbingEnabled = true;
  c->MaxPerMessage = max;
  c->ExtraTags = {"team:a"};
  return c;
}

// Builds a listed object. The subscripts create `metadata` when `o` has none; a name already given
// is kept, otherwise the UID serves as the name. Since `rv` defaults to "1", listing the same
// object again counts as unchanged.
ObjectPtr Make(Json o, const std::string& uid, const std::string& rv = "1") {
  o["metadata"]["uid"] = uid;
  o["metadata"]["resourceVersion"] = rv;
  if (!o["metadata"].contains("name")) o["metadata"]["name"] = uid;
  return std::make_shared<const Json>(std::move(o));
}

TEST(ListProcessing, ChunksOfMaxPerMessage) {
  struct Case {
    int objects;
    std::vector<size_t> chunks;
  };
  // With 100 per message, 250 objects make 100 + 100 + 50. The 200 case shows that an exact
  // multiple leaves no empty last message, and the 0 case that an empty list gives no message.
  const std::vector<Case> cases = {{250, {100, 100, 50}}, {200, {100, 100}}, {1, {1}}, {0, {}}};
  auto cfg = Config();
  for (const auto& c : cases) {
    Objects list;
    for (int i = 0; i < c.objects; ++i) list.push_back(Make({{"spec", Json::object()}}, UID("role")));
    auto msgs = processRoleList(list, 42, *cfg, "cid");
    ASSERT_EQ(msgs.size(), c.chunks.size()) << c.objects;
    for (size_t i = 0; i < msgs.size(); ++i) {
      const auto* m = msgs[i].As<process::CollectorRole>();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Roles.size(), c.chunks[i]);
      // The group size counts the messages of the batch, not the objects: 3 for 250 roles.
      EXPECT_EQ(m->GroupSize, static_cast<int32_t>(c.chunks.size()));
      EXPECT_EQ(m->GroupId, 42);
      EXPECT_EQ(m->ClusterName, "c1");
      EXPECT_EQ(m->ClusterId, "cid");
      EXPECT_EQ(m->Tags, cfg->ExtraTags);
    }
    // Role 49 of message 2 is object 2 * 100 + 49 = 249, the last of the list, so the order holds
    // across message borders.
    if (c.objects == 250) {
      // In the list's order.
      EXPECT_EQ(msgs[0].As<process::CollectorRole>()->Roles[0].Metadata->Uid,
                list[0]->at("metadata").at("uid").get<std::string>());
      EXPECT_EQ(msgs[2].As<process::CollectorRole>()->Roles[49].Metadata->Uid,
                list[249]->at("metadata").at("uid").get<std::string>());
    }
    // Unchanged since: nothing; a new version is sent again.
    EXPECT_TRUE(processRoleList(list, 43, *cfg, "cid").empty());
  }
}

// Two kinds of masking are told apart here. The last-applied annotation of a deployment becomes
// "-" whether or not scrubbing is on, while the env and args values are masked only when
// `IsScrubbingEnabled` is set. A service keeps its annotation as it was.
TEST(ListProcessing, LastAppliedAndScrubbingOnWorkloadsOnly) {
  const Json ann = {{"kubectl.kubernetes.io/last-applied-configuration", "{\"DB_PASSWORD\":\"pw-1\"}"}};
  const Json tmpl = {{"spec",
                      {{"initContainers", {{{"name", "i"}, {"env", {{{"name", "DB_PASSWORD"}, {"value", "pw-2"}}}}}}},
                       {"containers", {{{"name", "c"}, {"args", {"--password", "pw-3"}}}}}}}};
  for (bool scrub : {true, false}) {
    auto cfg = Config();
    cfg->IsScrubbingEnabled = scrub;
    // New objects are made in each round; with the first round's UIDs the second would find them
    // unchanged and return no messages.
    auto deploy = Make({{"metadata", {{"annotations", ann}}}, {"spec", {{"template", tmpl}}}}, UID("dep"));
    auto cron = Make({{"spec", {{"jobTemplate", {{"spec", {{"template", tmpl}}}}}}}}, UID("cj"));
    auto plain = Make({{"spec", {{"template", tmpl}}}}, UID("dep"));
    auto svc = Make({{"metadata", {{"annotations", ann}}}}, UID("svc"));
    // A copy of the value, not another pointer: comparing `deploy` with itself later would prove
    // nothing.
    const Json before = *deploy;

    auto d = processDeploymentList({deploy, plain}, 1, *cfg, "cid");
    const auto& models = d.at(0).As<process::CollectorDeployment>()->Deployments;
    const Json m0 = Json::parse(*models[0].Yaml);
    EXPECT_EQ(m0["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"], "-");
    EXPECT_EQ(models[0].Metadata->Annotations,
              (std::vector<std::string>{"kubectl.kubernetes.io/last-applied-configuration:-"}));
    EXPECT_FALSE(Json::parse(*models[1].Yaml)["metadata"].contains("annotations")) << "not added";
    const auto& pod = m0["spec"]["template"]["spec"];
    EXPECT_EQ(pod["initContainers"][0]["env"][0]["value"], scrub ? "********" : "pw-2");
    EXPECT_EQ(pod["containers"][0]["args"][1], scrub ? "********" : "pw-3");
    EXPECT_EQ(*deploy, before) << "the listed object is never changed";

    // The pod template of a cron job lies deeper, under spec.jobTemplate.spec.template, so it
    // takes a separate check that scrubbing reaches it.
    auto c = processCronJobList({cron}, 2, *cfg, "cid");
    const Json cj = Json::parse(*c.at(0).As<process::CollectorCronJob>()->CronJobs[0].Yaml);
    EXPECT_EQ(cj["spec"]["jobTemplate"]["spec"]["template"]["spec"]["initContainers"][0]["env"][0]["value"],
              scrub ? "********" : "pw-2");

    auto s = processServiceList({svc}, 3, *cfg, "cid");
    const Json sj = Json::parse(*s.at(0).As<process::CollectorService>()->Services[0].Yaml);
    EXPECT_EQ(sj["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"],
              "{\"DB_PASSWORD\":\"pw-1\"}");
  }
}

TEST(ListProcessing, PersistentVolumeTags) {
  auto cfg = Config();
  auto msgs = processPersistentVolumeList(
      {Make({{"spec", {{"hostPath", {{"path", "/d"}}}}}, {"status", {{"phase", "Bound"}}}}, UID("pv")),
       Make({{"spec", Json::object()}}, UID("pv"))},
      1, *cfg, "cid");
  const auto& pvs = msgs.at(0).As<process::CollectorPersistentVolume>()->PersistentVolumes;
  // The phase is lower-cased (Bound to bound) and the type comes from the volume source in the
  // spec (hostPath to hostpath). With neither present both tags are still made, with an empty
  // phase and a placeholder type.
  EXPECT_EQ(pvs[0].Tags, (std::vector<std::string>{"pv_phase:bound", "pv_type:hostpath"}));
  EXPECT_EQ(pvs[1].Tags, (std::vector<std::string>{"pv_phase:", "pv_type:<unknown>"}));
}

// Only CPU is given as allocatable, so the test can check that a missing pod quantity adds 0 to
// the total.
Json Node(const std::string& kubelet, const char* cpu, const char* mem, Json labels = Json::object()) {
  return {{"metadata", {{"labels", std::move(labels)}}},
          {"status",
           {{"capacity", {{"cpu", cpu}, {"memory", mem}, {"pods", "10"}}},
            {"allocatable", {{"cpu", "500m"}}},
            {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
            {"nodeInfo", {{"kubeletVersion", kubelet}}}}}};
}

// The first call marks nodes a and b as sent, so the second returns a message with c alone, yet
// its totals still cover the three nodes: CPU 3 * 2 cores = 6000 millicores, allocatable 3 * 500m
// = 1500, memory 3 * 1Gi = 3 << 30 bytes.
TEST(NodesAndCluster, AggregateOverEveryNodeAndOneHash) {
  auto cfg = Config();
  const std::string a = UID("node"), b = UID("node"), c = UID("node");
  Objects nodes = {
      Make(Node("A", "2", "1Gi"), a), Make(Node("A", "2", "1Gi"), b),
      Make(Node("B", "2", "1Gi", {{"node-role.kubernetes.io/Master", ""}, {"kubernetes.io/role", "Worker"}}), c)};
  (void)processNodesList({nodes[0], nodes[1]}, 1, *cfg, "cid");  // two already sent
  auto r = processNodesList(nodes, 2, *cfg, "cid");
  ASSERT_EQ(r.messages.size(), 1u);
  const auto* m = r.messages[0].As<process::CollectorNode>();
  ASSERT_EQ(m->Nodes.size(), 1u);
  // Both role label forms count, the suffix after node-role.kubernetes.io/ and the value of
  // kubernetes.io/role, and both are lower-cased.
  EXPECT_EQ(m->Nodes[0].Tags, (std::vector<std::string>{"node_status:ready", "node_schedulable:true",
                                                        "kube_node_role:master", "kube_node_role:worker"}));
  EXPECT_EQ(r.cluster.NodeCount, 3);
  EXPECT_EQ(r.cluster.CpuCapacity, 6000u);
  EXPECT_EQ(r.cluster.CpuAllocatable, 1500u);
  EXPECT_EQ(r.cluster.MemoryCapacity, 3ull << 30);
  EXPECT_EQ(r.cluster.PodCapacity, 30u);
  EXPECT_EQ(r.cluster.PodAllocatable, 0u);
  EXPECT_EQ(r.cluster.KubeletVersions, (std::unordered_map<std::string, int32_t>{{"A", 2}, {"B", 1}}));

  const std::string cid = UID("cluster-id");
  int asks = 0;
  bool fail = true;
  ClusterSource src;
  // Captures by reference, so the test can switch `fail` off and count the requests while `src`
  // stays the same.
  src.kubeSystemNamespace = [&]() -> std::expected<Json, util::Error> {
    ++asks;
    if (fail) return std::unexpected(util::Error("namespaces is forbidden"));
    return Json{{"metadata", {{"creationTimestamp", "2023-11-14T22:13:20Z"}}}};
  };
  src.serverGitVersion = [] { return std::expected<std::string, util::Error>("v1.28.3"); };
  ::kelvane::orchestrator::ResourceVersionCache().Delete("orchestratorClusterAge");
  // With the cached entry deleted just before, the creation time has to be asked for, and its
  // failure must reach the caller as an error, not as a message without a timestamp.
  auto failed = extractClusterMessage(*cfg, cid, src, 2, r.cluster);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Error getting server kube system creation timestamp: namespaces is forbidden");
  fail = false;
  auto first = extractClusterMessage(*cfg, cid, src, 2, r.cluster);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(asks, 2);  // asked again after the failure, not cached
  const auto* cm = (*first)->As<process::CollectorCluster>();
  EXPECT_EQ(cm->GroupId, 2);
  EXPECT_EQ(cm->GroupSize, 0);
  EXPECT_EQ(cm->Cluster->CreationTimestamp, 1700000000);
  EXPECT_EQ(cm->Cluster->ApiServerVersions, (std::unordered_map<std::string, int32_t>{{"v1.28.3", 1}}));
  // The same snapshot, its map filled in another order: the same version, and nothing sent.
  process::Cluster again = r.cluster;
  again.KubeletVersions.clear();
  again.KubeletVersions["B"] = 1;
  again.KubeletVersions["A"] = 2;
  // The result has two layers: an error, or an optional message. An unchanged cluster is a success
  // holding an empty optional, hence the two checks.
  auto second = extractClusterMessage(*cfg, cid, src, 3, again);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(asks, 2);  // kept for the life of the process
  // A change (one more node) is sent.
  again.NodeCount = 4;
  auto third = extractClusterMessage(*cfg, cid, src, 4, again);
  ASSERT_TRUE(third && *third);
  EXPECT_NE((*third)->As<process::CollectorCluster>()->Cluster->ResourceVersion, cm->Cluster->ResourceVersion);
}

// The cluster's JSON must be the same for equal content: map keys are sorted (v1 before v2,
// although v2 is listed first) and fields left at zero or empty are omitted, which makes a default
// cluster {}.
TEST(NodesAndCluster, CanonicalJSON) {
  process::Cluster c;
  c.NodeCount = 2;
  c.KubeletVersions = {{"v2", 1}, {"v1", 1}};
  c.CpuCapacity = 4000;
  EXPECT_EQ(ClusterJSON(c), R"({"nodeCount":2,"kubeletVersions":{"v1":1,"v2":1},"cpuCapacity":4000})");
  EXPECT_EQ(ClusterJSON(process::Cluster{}), "{}");
  // No nodes means no messages, but a cluster summary with zero counts is still returned.
  auto empty = processNodesList({}, 1, *Config(), "cid");
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.cluster.NodeCount, 0);
}

}  // namespace
}  // namespace kelvane::collector::corechecks::cluster::orchestrator
