/*
 * Runs the generators of the resource kinds on small literal objects and checks the metrics that
 * come out, then checks the name filter and the cron schedule on tables of cases. The checks of
 * single families go through one helper that looks the kind up, composes its generators, applies
 * them to the object and returns one family's metrics with their labels as maps. The tests share
 * no mutable state, so they can run in any order.
 */
#include "pkg/kubestatemetrics/ksm.h"

#include <gtest/gtest.h>

#include "pkg/kubestatemetrics/cron.h"

namespace kelvane::kubestatemetrics {
namespace {

using Labels = std::map<std::string, std::string>;
struct Got {
  Labels labels;
  double value;
};

// The metrics of one family of an object, labels as maps.
std::vector<Got> FamilyOf(const std::string& kind, const Object& obj, const std::string& family,
                          std::vector<std::string> allowLabels = {}) {
  const Kind* k = FindKind(kind);
  EXPECT_NE(k, nullptr) << kind;
  auto gen = ComposeMetricGenFuncs(k->ident, k->Generators(GeneratorOptions{allowLabels}));
  std::vector<Got> out;
  for (const auto& f : gen(obj)) {
    // A name that no generator has gives an empty result, the same as a family without metrics, so
    // a size check in a test also catches a misspelt name.
    if (f.Name != family) continue;
    for (const auto& m : f.Metrics) {
      Labels l;
      // Keys and values are parallel lists, paired by index. A key that occurred twice would keep
      // only its last value here.
      for (size_t i = 0; i < m.LabelKeys.size(); i++) l[m.LabelKeys[i]] = m.LabelValues[i];
      out.push_back({l, m.Value});
    }
  }
  return out;
}

// The two containers differ: main runs and has resources, side waits in CrashLoopBackOff and has
// none. The sizes expected below rest on this, so a change to either container can change them.
Object Pod() {
  return Object::parse(R"({
    "metadata": {"name": "web-1", "namespace": "shop", "uid": "u1",
                 "creationTimestamp": "2024-01-01T00:00:10Z",
                 "labels": {"app.kubernetes.io/name": "web", "tier": "front"},
                 "ownerReferences": [{"kind": "ReplicaSet", "name": "web-5d8f7c9b4", "controller": true}]},
    "spec": {"nodeName": "worker-1", "containers": [
       {"name": "main", "resources": {"requests": {"cpu": "250m", "memory": "64Mi", "nvidia.com/gpu": "1"},
                                      "limits": {"cpu": "1"}}},
       {"name": "side"}]},
    "status": {"phase": "Running", "startTime": "2024-01-01T00:01:00Z",
      "conditions": [{"type": "Ready", "status": "False"}, {"type": "PodScheduled", "status": "True"}],
      "containerStatuses": [
        {"name": "main", "ready": true, "restartCount": 3, "state": {"running": {}}},
        {"name": "side", "ready": false, "restartCount": 7,
         "state": {"waiting": {"reason": "CrashLoopBackOff"}},
         "lastState": {"terminated": {"reason": "OOMKilled"}}}]}})");
}

TEST(GeneratorsTest, PodFamilies) {
  const Object pod = Pod();
  auto phase = FamilyOf("pods", pod, "kube_pod_status_phase");
  // One metric for each listed phase, not just the current one: Running is 1 and the other four
  // are 0.
  ASSERT_EQ(phase.size(), 5u);
  for (const auto& m : phase) {
    EXPECT_EQ(m.labels.at("namespace"), "shop");
    EXPECT_EQ(m.labels.at("pod"), "web-1");
    EXPECT_EQ(m.value, m.labels.at("phase") == "Running" ? 1 : 0) << m.labels.at("phase");
  }
  auto ready = FamilyOf("pods", pod, "kube_pod_status_ready");
  // Ready is "False" in the object but the label is in lower case, so of the three metrics the one
  // with condition "false" is 1.
  ASSERT_EQ(ready.size(), 3u);
  for (const auto& m : ready) EXPECT_EQ(m.value, m.labels.at("condition") == "false" ? 1 : 0);

  auto info = FamilyOf("pods", pod, "kube_pod_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels.at("node"), "worker-1");
  EXPECT_EQ(info[0].labels.at("created_by_kind"), "ReplicaSet");
  EXPECT_EQ(info[0].labels.at("created_by_name"), "web-5d8f7c9b4");

  // Times become Unix seconds: 2024-01-01T00:00:00Z is 1704067200, so creation at 00:00:10 gives
  // 1704067210 and the start at 00:01:00 gives 1704067260.
  EXPECT_EQ(FamilyOf("pods", pod, "kube_pod_created")[0].value, 1704067210);
  EXPECT_EQ(FamilyOf("pods", pod, "kube_pod_start_time")[0].value, 1704067260);

  auto waiting = FamilyOf("pods", pod, "kube_pod_container_status_waiting_reason");
  // A container that is not waiting adds no metric at all, rather than one with 0, so main is
  // absent.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].labels.at("container"), "side");
  EXPECT_EQ(waiting[0].labels.at("reason"), "CrashLoopBackOff");
  auto restarts = FamilyOf("pods", pod, "kube_pod_container_status_restarts_total");
  ASSERT_EQ(restarts.size(), 2u);
  // The metrics follow the order of containerStatuses, so index 1 is side.
  EXPECT_EQ(restarts[1].value, 7);

  auto req = FamilyOf("pods", pod, "kube_pod_container_resource_requests");
  // main requests cpu, memory and a GPU; side has no resources and adds nothing, and main's cpu
  // limit must not be counted here.
  ASSERT_EQ(req.size(), 3u);
  std::map<std::string, std::pair<double, std::string>> byRes;
  for (const auto& m : req) byRes[m.labels.at("resource")] = {m.value, m.labels.at("unit")};
  // Quantities are turned into base units: 250m is 250 / 1000 = 0.25 cores, and 64Mi is 64 *
  // 1048576 = 67108864 bytes.
  EXPECT_DOUBLE_EQ(byRes["cpu"].first, 0.25);  // cores
  EXPECT_EQ(byRes["cpu"].second, "core");
  EXPECT_DOUBLE_EQ(byRes["memory"].first, 67108864);
  EXPECT_EQ(byRes["nvidia_com_gpu"].second, "integer");

  // Labels of the label family: "." and "/" as "_", only when allowed.
  auto labels = FamilyOf("pods", pod, "kube_pod_labels", {"*"});
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].labels.at("label_app_kubernetes_io_name"), "web");
  EXPECT_EQ(labels[0].labels.at("label_tier"), "front");
  // With no allowed labels the family still has its metric, only without the label_tier label.
  EXPECT_EQ(FamilyOf("pods", pod, "kube_pod_labels")[0].labels.count("label_tier"), 0u);
}

TEST(GeneratorsTest, NodeConditionsAndResources) {
  const Object node = Object::parse(R"({
    "metadata": {"name": "worker-2", "uid": "n2"},
    "spec": {"providerID": "aws:///eu-west-1a/i-0abc12", "unschedulable": true},
    "status": {"conditions": [{"type": "Ready", "status": "False"}, {"type": "MemoryPressure", "status": "True"}],
               "capacity": {"cpu": "4", "memory": "8Gi", "pods": "110", "ephemeral-storage": "100Gi"},
               "allocatable": {"cpu": "3500m"}}})");
  auto cond = FamilyOf("nodes", node, "kube_node_status_condition");
  // Two conditions with three status values each give 2 * 3 = 6 metrics.
  ASSERT_EQ(cond.size(), 6u);
  for (const auto& m : cond) {
    EXPECT_EQ(m.labels.at("node"), "worker-2");
    const bool current = (m.labels.at("condition") == "Ready" && m.labels.at("status") == "false") ||
                         (m.labels.at("condition") == "MemoryPressure" && m.labels.at("status") == "true");
    EXPECT_EQ(m.value, current ? 1 : 0);
  }
  EXPECT_EQ(FamilyOf("nodes", node, "kube_node_spec_unschedulable")[0].value, 1);
  auto alloc = FamilyOf("nodes", node, "kube_node_status_allocatable");
  // allocatable names only cpu, and nothing is filled in from capacity. 3500m is 3500 / 1000 = 3.5
  // cores.
  ASSERT_EQ(alloc.size(), 1u);
  EXPECT_DOUBLE_EQ(alloc[0].value, 3.5);
  bool eph = false;
  for (const auto& m : FamilyOf("nodes", node, "kube_node_status_capacity"))
    eph |= m.labels.at("resource") == "ephemeral_storage";
  EXPECT_TRUE(eph);
}

TEST(GeneratorsTest, StatesOfJobsNamespacesAndDeployments) {
  const Object job = Object::parse(R"({"metadata": {"name": "migrate", "namespace": "db", "uid": "j"},
    "status": {"failed": 2, "conditions": [{"type": "Failed", "status": "True", "reason": "BackoffLimitExceeded"}]}})");
  auto failed = FamilyOf("jobs", job, "kube_job_status_failed");
  // The failed count of 2 goes to the reason given in the Failed condition; the other two reasons
  // are present with 0.
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& m : failed) EXPECT_EQ(m.value, m.labels.at("reason") == "BackoffLimitExceeded" ? 2 : 0);
  auto jf = FamilyOf("jobs", job, "kube_job_failed");
  ASSERT_EQ(jf.size(), 3u);
  EXPECT_EQ(jf[0].labels.at("condition"), "true");
  EXPECT_EQ(jf[0].value, 1);
  EXPECT_EQ(jf[0].labels.at("job_name"), "migrate");

  const Object ns = Object::parse(R"({"metadata": {"name": "old", "uid": "x"}, "status": {"phase": "Terminating"}})");
  auto phase = FamilyOf("namespaces", ns, "kube_namespace_status_phase");
  ASSERT_EQ(phase.size(), 2u);
  EXPECT_EQ(phase[0].labels.at("phase"), "Active");
  EXPECT_EQ(phase[0].value, 0);
  EXPECT_EQ(phase[1].value, 1);
  // The object has no metadata.namespace, yet its metrics must carry a "namespace" label.
  EXPECT_EQ(phase[0].labels.count("namespace"), 1u);

  const Object dep = Object::parse(R"({"metadata": {"name": "web", "namespace": "shop", "uid": "d"},
    "spec": {"replicas": 4, "strategy": {"rollingUpdate": {"maxUnavailable": "25%", "maxSurge": "30%"}}},
    "status": {"availableReplicas": 3}})");
  EXPECT_EQ(FamilyOf("deployments", dep, "kube_deployment_status_replicas_available")[0].value, 3);
  // Percentages are taken of the 4 replicas: 25% is exactly 1, while 30% is 1.2 and must be
  // rounded up to 2 for the surge.
  EXPECT_EQ(FamilyOf("deployments", dep, "kube_deployment_spec_strategy_rollingupdate_max_unavailable")[0].value, 1);
  EXPECT_EQ(FamilyOf("deployments", dep, "kube_deployment_spec_strategy_rollingupdate_max_surge")[0].value, 2);
}

TEST(GeneratorsTest, EveryKindHasItsCreationFamilyAndIdentity) {
  for (const auto& name : AvailableResources()) {
    const Kind* k = FindKind(name);
    ASSERT_NE(k, nullptr);
    auto gens = k->Generators({});
    EXPECT_FALSE(gens.empty()) << name;
    // Only metadata, no spec and no status: the generators of each kind must cope with absent
    // fields.
    Object o = Object::parse(R"({"metadata": {"name": "x", "namespace": "n", "uid": "u"}})");
    auto fams = ComposeMetricGenFuncs(k->ident, gens)(o);
    // A generator yields its family even when the object gives it no metrics, so the two counts
    // agree.
    EXPECT_EQ(fams.size(), gens.size()) << name;
  }
  EXPECT_EQ(DefaultResources().size(), 28u);
  EXPECT_EQ(AvailableResources().size(), 29u);
}

TEST(AllowDenyListTest, EntriesAreSearchedAnywhereInTheName) {
  AllowDenyList l({}, {".*_generation", "kube_pod_owner", "kube_job_status_.*_time", "kube_ingress_created"});
  // Parse compiles the patterns, so it has to run before IsIncluded is asked. A returned error
  // tests as true, hence ASSERT_FALSE for success.
  ASSERT_FALSE(l.Parse());
  struct Case {
    const char* family;
    bool included;
  };
  for (const Case& c : std::vector<Case>{{"kube_deployment_metadata_generation", false},
                                         {"kube_deployment_status_observed_generation", false},
                                         {"kube_pod_owner", false},
                                         {"kube_pod_owner_extra", false},  // unanchored
                                         {"kube_job_status_start_time", false},
                                         {"kube_job_status_failed", true},
                                         {"kube_ingress_created", false},
                                         {"kube_pod_created", true}}) {
    EXPECT_EQ(l.IsIncluded(c.family), c.included) << c.family;
  }
  AllowDenyList bad({}, {"(unclosed"});
  EXPECT_TRUE(bad.Parse());
}

// Next gives the first matching minute after the given time. From 22:13:20, "* * * * *" gives
// 22:14:00, 40 seconds on. For Sunday the 19th, 6400 seconds lead to midnight of the 15th and 4 *
// 86400 more to 1700352000.
TEST(CronTest, NextScheduledMinute) {
  struct Case {
    const char* spec;
    int64_t after;
    int64_t next;
  };
  // 1700000000 is 2023-11-14T22:13:20Z, a Tuesday.
  for (const Case& c : std::vector<Case>{
           {"* * * * *", 1700000000, 1700000040},
           {"*/15 * * * *", 1700000000, 1700000100},   // 22:15
           {"0 3 * * *", 1700000000, 1700017200},      // 03:00 next day
           {"@hourly", 1700000000, 1700002800},        // 23:00
           {"0 0 * * 0", 1700000000, 1700352000},      // Sunday 19th
           {"30 22 14 11 *", 1700000000, 1700001000},  // 22:30 the same day
       }) {
    auto s = ParseCronSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(s->Next(c.after), c.next) << c.spec;
  }
  // Rejected in turn: no fields, four fields instead of five, a minute beyond 59, and letters in
  // place of numbers.
  for (const char* bad : {"", "* * * *", "61 * * * *", "a b c d e"}) EXPECT_FALSE(ParseCronSchedule(bad)) << bad;
}

}  // namespace
}  // namespace kelvane::kubestatemetrics
