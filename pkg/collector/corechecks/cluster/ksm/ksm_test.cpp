/*
 * Checks the ksm check from its lookup tables up to whole runs, with a FakeSender standing where
 * samples go so that names, values, hosts and tags can be compared. Small builders make label
 * maps, metrics and families by hand; these go straight to the transformers, the joiner or
 * processMetrics. The joins of a test come from check.instance.LabelJoins, so the defaults must be
 * merged before a joiner is made. The tests that span several runs put processMetrics between
 * beginRunForTest and endRunForTest and read only the metrics added since the run began, because a
 * sender keeps those of earlier runs too.
 */
#include "pkg/collector/corechecks/cluster/ksm/ksm_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/corechecks/cluster/instance_testutil.h"
#include "pkg/config/keys.h"

namespace kelvane::collector::corechecks::cluster::ksm {
namespace {

using check::FakeSender;
using metrics::ServiceCheckStatus;
using Tags = std::vector<std::string>;

// Each call makes a map at an address of its own, even for equal entries. That matters to the
// tests of kept texts: the check's entries hold the map's address, so reusing one PushResult looks
// like an unchanged object, and building it again looks like a new one.
std::shared_ptr<const LabelMap> L(std::vector<LabelMap::Entry> e) {
  return std::make_shared<const LabelMap>(std::move(e));
}
ZRMetric M(std::vector<LabelMap::Entry> e, double v) { return ZRMetric{L(std::move(e)), v}; }

bool HasTag(const Tags& tags, const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); }

struct TransformerCase {
  std::string family;
  ZRMetric metric;
  Tags tags;
  // What is sent: gauges "name=value" and service checks "name:status:message".
  std::vector<std::string> want;
};

std::vector<std::string> Sent(const FakeSender& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Metrics()) out.push_back(m.name + "=" + std::to_string(static_cast<int64_t>(m.value)));
  for (const auto& c : s.ServiceChecks())
    out.push_back(c.name + ":" + std::to_string(static_cast<int>(c.status)) + ":" + c.message);
  return out;
}

// Fixes the two things the time transformers' results depend on, the clock and the time zone, so
// that ages and the late cron job's message can be written out as constants.
class TransformersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // setenv only changes the environment; tzset makes the C library read TZ again. The table
    // expects a date spelled in UTC, 22:11:50 for 1699999910.
    tzset();
    // Ages are this figure less the metric's value: a pod created at 1699999900 has age 100, and a
    // cron job due at 1699999910 is 90 seconds late.
    SetNowForTest([] { return int64_t{1700000000}; });
  }
  void TearDown() override {
    // The clock is set for the whole process, not for one fixture, so a frozen one would reach the
    // tests that run after these. The real time is put back after each test.
    SetNowForTest([] { return static_cast<int64_t>(std::time(nullptr)); });
  }
};

TEST_F(TransformersTest, Table) {
  // An empty last field means that nothing may be sent, as for a phase whose value is 0 or a
  // reason or resource that is not reported. Some rows come in pairs to show the value's part:
  // unschedulable gives a gauge of 1 for both 0 and 1 but none for 0.5, and a failed job with a
  // reason tag is dropped at 0 while one without it is sent as 0.
  const std::vector<TransformerCase> cases{
      {"kube_pod_created", M({}, 1699999900), {}, {"kubernetes_state.pod.age=100"}},
      {"kube_pod_start_time", M({}, 1699999990), {}, {"kubernetes_state.pod.uptime=10"}},
      {"kube_node_created", M({}, 1699990000), {}, {"kubernetes_state.node.age=10000"}},
      {"kube_cronjob_status_last_schedule_time",
       M({}, 1699999000),
       {},
       {"kubernetes_state.cronjob.duration_since_last_schedule=1000"}},
      {"kube_pod_status_phase", M({{"phase", "Running"}}, 1), {}, {"kubernetes_state.pod.status_phase=1"}},
      {"kube_pod_status_phase", M({{"phase", "Pending"}}, 0), {}, {}},
      {"kube_persistentvolume_status_phase",
       M({{"phase", "Bound"}}, 1),
       {},
       {"kubernetes_state.persistentvolume.by_phase=1"}},
      {"kube_service_spec_type", M({{"type", "ClusterIP"}}, 1), {}, {"kubernetes_state.service.type=1"}},
      {"kube_pod_container_status_waiting_reason",
       M({{"reason", "CrashLoopBackOff"}}, 1),
       {},
       {"kubernetes_state.container.status_report.count.waiting=1"}},
      {"kube_pod_container_status_waiting_reason", M({{"reason", "ErrImageNeverPull"}}, 1), {}, {}},
      {"kube_pod_container_status_waiting_reason", M({}, 1), {}, {}},
      {"kube_pod_container_status_terminated_reason",
       M({{"reason", "OOMKilled"}}, 1),
       {},
       {"kubernetes_state.container.status_report.count.terminated=1"}},
      {"kube_pod_container_status_terminated_reason", M({{"reason", "Completed"}}, 1), {}, {}},
      {"kube_pod_container_resource_requests",
       M({{"resource", "cpu"}}, 2),
       {},
       {"kubernetes_state.container.cpu_requested=2"}},
      {"kube_pod_container_resource_limits",
       M({{"resource", "memory"}}, 64),
       {},
       {"kubernetes_state.container.memory_limit=64"}},
      {"kube_pod_container_resource_limits", M({{"resource", "nvidia_com_gpu"}}, 1), {}, {}},
      {"kube_pod_container_resource_requests", M({}, 1), {}, {}},
      {"kube_node_status_allocatable",
       M({{"resource", "ephemeral_storage"}}, 5),
       {},
       {"kubernetes_state.node.ephemeral_storage_allocatable=5"}},
      {"kube_node_status_capacity", M({{"resource", "pods"}}, 110), {}, {"kubernetes_state.node.pods_capacity=110"}},
      {"kube_node_status_allocatable", M({{"resource", "nvidia_com_gpu"}}, 1), {}, {}},
      {"kube_node_spec_unschedulable", M({}, 0), {}, {"kubernetes_state.node.status=1"}},
      {"kube_node_spec_unschedulable", M({}, 1), {}, {"kubernetes_state.node.status=1"}},
      {"kube_node_spec_unschedulable", M({}, 0.5), {}, {}},
      {"kube_node_status_condition",
       M({{"node", "worker1"}, {"condition", "Ready"}, {"status", "true"}}, 1),
       {},
       {"kubernetes_state.node.by_condition=1",
        "kubernetes_state.node.ready:0:worker1 is currently reporting Ready = true"}},
      {"kube_node_status_condition", M({{"node", "worker1"}, {"condition", "Ready"}, {"status", "true"}}, 0), {}, {}},
      {"kube_node_status_condition",
       M({{"node", "worker2"}, {"condition", "Ready"}, {"status", "false"}}, 1),
       {},
       {"kubernetes_state.node.by_condition=1",
        "kubernetes_state.node.ready:2:worker2 is currently reporting Ready = false"}},
      {"kube_node_status_condition",
       M({{"node", "w"}, {"condition", "MemoryPressure"}, {"status", "true"}}, 1),
       {},
       {"kubernetes_state.node.by_condition=1",
        "kubernetes_state.node.memory_pressure:2:w is currently reporting MemoryPressure = true"}},
      {"kube_node_status_condition",
       M({{"node", "w"}, {"condition", "Ready"}, {"status", "unknown"}}, 1),
       {},
       {"kubernetes_state.node.by_condition=1",
        "kubernetes_state.node.ready:3:w is currently reporting Ready = unknown"}},
      {"kube_node_status_condition",
       M({{"node", "w"}, {"condition", "PIDPressure"}, {"status", "true"}}, 1),
       {},
       {"kubernetes_state.node.by_condition=1"}},
      {"kube_node_status_condition",
       M({{"condition", "Ready"}, {"status", "true"}}, 1),
       {},
       {"kubernetes_state.node.by_condition=1"}},  // no node label: no service check
      {"kube_node_status_condition", M({{"status", "true"}}, 1), {}, {}},
      {"kube_cronjob_next_schedule_time",
       M({}, 1699999910),
       {},
       {"kubernetes_state.cronjob.on_schedule_check:2:The cron job check scheduled at 2023-11-14 22:11:50 +0000 UTC "
        "is 90 seconds late"}},
      {"kube_cronjob_next_schedule_time", M({}, 1700000100), {}, {"kubernetes_state.cronjob.on_schedule_check:0:"}},
      {"kube_job_complete",
       M({}, 1),
       {"condition:true", "kube_job:backup-1700000000"},
       {"kubernetes_state.job.completion.succeeded=1", "kubernetes_state.job.complete:0:"}},
      {"kube_job_complete",
       M({}, 0),
       {"condition:true", "kube_job:backup-1700000000"},
       {"kubernetes_state.job.completion.succeeded=0"}},
      {"kube_job_complete", M({}, 0), {"condition:false", "kube_job:x"}, {}},
      {"kube_job_failed",
       M({}, 1),
       {"condition:true", "kube_job:migrate"},
       {"kubernetes_state.job.completion.failed=1", "kubernetes_state.job.complete:2:"}},
      {"kube_job_status_succeeded", M({}, 4), {"kube_job:x"}, {"kubernetes_state.job.succeeded=4"}},
      {"kube_job_status_failed", M({}, 0), {"reason:BackoffLimitExceeded"}, {}},
      {"kube_job_status_failed", M({}, 1), {"reason:BackoffLimitExceeded"}, {"kubernetes_state.job.failed=1"}},
      {"kube_job_status_failed", M({}, 0), {"kube_job:x"}, {"kubernetes_state.job.failed=0"}},
      {"kube_resourcequota",
       M({{"resource", "pods"}, {"type", "hard"}}, 10),
       {},
       {"kubernetes_state.resourcequota.pods.limit=10"}},
      {"kube_resourcequota",
       M({{"resource", "pods"}, {"type", "used"}}, 3),
       {},
       {"kubernetes_state.resourcequota.pods.used=3"}},
      {"kube_resourcequota", M({{"type", "used"}}, 3), {}, {}},
      {"kube_resourcequota", M({{"resource", "pods"}}, 3), {}, {}},
      {"kube_limitrange",
       M({{"resource", "memory"}, {"constraint", "defaultRequest"}}, 1),
       {},
       {"kubernetes_state.limitrange.memory.default_request=1"}},
      {"kube_limitrange",
       M({{"resource", "cpu"}, {"constraint", "maxLimitRequestRatio"}}, 2),
       {},
       {"kubernetes_state.limitrange.cpu.max_limit_request_ratio=2"}},
      {"kube_limitrange", M({{"resource", "cpu"}, {"constraint", "odd"}}, 2), {}, {}},
      {"kube_limitrange", M({{"constraint", "min"}}, 2), {}, {}},
  };
  for (const auto& c : cases) {
    // A new sender per row, so that a row expecting nothing is not met with what the row before it
    // sent.
    FakeSender s;
    auto it = metricTransformers().find(c.family);
    // This has to be an ASSERT: going on with a family that is not in the table would call through
    // the end iterator.
    ASSERT_NE(it, metricTransformers().end()) << c.family;
    it->second(s, c.family, c.metric, "h", c.tags);
    EXPECT_EQ(Sent(s), c.want) << c.family;
  }
}

// Covers the tags that the table above does not compare: which ones a transformer takes away,
// which it adds, and in what order they are left.
TEST_F(TransformersTest, TagsOfJobsAndNodes) {
  FakeSender s;
  metricTransformers().at("kube_job_complete")(s, "kube_job_complete", M({}, 1), "",
                                               {"condition:true", "kube_job:backup-1700000000"});
  ASSERT_EQ(s.Metrics().size(), 1u);
  // The gauge loses the condition tag while the service check below keeps it. Both get the cron
  // job's tag after the job's: "backup-1700000000" without its numeric suffix gives "backup".
  EXPECT_EQ(s.Metrics()[0].tags, (Tags{"kube_job:backup-1700000000", "kube_cronjob:backup"}));
  ASSERT_EQ(s.ServiceChecks().size(), 1u);
  EXPECT_EQ(s.ServiceChecks()[0].tags, (Tags{"condition:true", "kube_job:backup-1700000000", "kube_cronjob:backup"}));

  FakeSender f;
  metricTransformers().at("kube_job_status_failed")(f, "kube_job_status_failed", M({}, 1), "",
                                                    {"kube_job:m", "reason:BackoffLimitExceeded"});
  // The reason tag is gone from the gauge. It matters only to the choice of sending: with the
  // value 0 and the same tag, the table expects no gauge.
  EXPECT_EQ(f.Metrics()[0].tags, (Tags{"kube_job:m"}));

  FakeSender n;
  metricTransformers().at("kube_node_spec_unschedulable")(n, "", M({}, 1), "node-h", {"node:a"});
  // The gauge is 1 for either state, so the state is told by the added tag alone: value 1 gives
  // "unschedulable", and 0 gives "schedulable" in the joiner test further down.
  EXPECT_EQ(n.Metrics()[0].tags, (Tags{"node:a", "status:unschedulable"}));
  EXPECT_EQ(n.Metrics()[0].hostname, "node-h");
}

// The rows mark the edges of what counts as a cron job's suffix: 4 and 10 digits are taken, 3 and
// 11 are not. The tag itself must split into exactly a key and a value, which "kube_job:a:b-12345"
// does not, and its key must be one of the job keys.
TEST(ValidateJobTest, CronJobSuffixes) {
  struct Case {
    Tags tags;
    std::string cronjob;  // "" for none
  };
  for (const auto& c : std::vector<Case>{{{"kube_job:backup-1700000000"}, "backup"},
                                         {{"job:backup-1234"}, "backup"},
                                         {{"job_name:backup-12345678901"}, ""},  // 11 digits
                                         {{"kube_job:backup-123"}, ""},
                                         {{"kube_job:a:b-12345"}, ""},  // three parts
                                         {{"other:backup-12345"}, ""},
                                         {{"kube_job:a-1234", "job:b-5678"}, "b"}}) {
    auto [tags, valid] = validateJob(1, c.tags);
    EXPECT_TRUE(valid);
    if (c.cronjob.empty()) {
      EXPECT_EQ(tags, c.tags);
    } else {
      // One tag is added at the end however many job tags match. In the last row both "a-1234" and
      // "b-5678" do, and the later one gives the name, so the list grows from two tags to three
      // and ends in "kube_cronjob:b".
      EXPECT_EQ(tags.back(), "kube_cronjob:" + c.cronjob);
      EXPECT_EQ(tags.size(), c.tags.size() + 1);
    }
  }
  // The second result depends on the value alone: anything but exactly 1 is false, with or without
  // tags.
  EXPECT_FALSE(validateJob(0.5, {}).second);
}

TEST(TablesTest, SizesAndDeniedCreationFamilies) {
  // The two sizes are written out so that an entry lost from a table, or a key given twice, shows
  // here. Adding a family means changing the number with it.
  EXPECT_EQ(metricNamesMapper().size(), 68u);
  EXPECT_EQ(metricTransformers().size(), 22u);
  auto denied =
      buildDeniedMetricsSet({"pods", "nodes", "deployments", "ingresses", "networkpolicies", "storageclasses"});
  // The fixed part of the set has 21 names. Of the six collectors four add their "_created"
  // family; pods and nodes add none, since kube_pod_created and kube_node_created are what the age
  // gauges are made from.
  EXPECT_EQ(denied.size(), 21u + 4);
  // Every trailing "s" goes: the names dashboards query.
  for (const char* d : {"kube_deployment_created", "kube_ingresse_created", "kube_networkpolicie_created",
                        "kube_storageclasse_created"})
    EXPECT_TRUE(denied.contains(d)) << d;
  // Only the "s" at the end of the collector's name is cut, so "ingresses" gives "ingresse" and
  // the regular singular is not in the set.
  EXPECT_FALSE(denied.contains("kube_ingress_created"));
  EXPECT_TRUE(buildDeniedMetricsSet({"endpoints"}).contains("kube_endpoint_created"));
  EXPECT_FALSE(denied.contains("kube_pod_created"));
  EXPECT_FALSE(denied.contains("kube_node_created"));
  EXPECT_TRUE(isInformationLike("kube_configmap_info"));
  EXPECT_TRUE(isInformationLike("kube_pod_status_reason"));
  EXPECT_TRUE(isInformationLike("kube_pod_labels_extra"));  // searched, not anchored
  // A name needs "_info", "_labels" or "_status_reason" somewhere in it; this one has none of
  // them.
  EXPECT_FALSE(isInformationLike("kube_node_spec_taint"));
}

// ---- joins, tags and aggregators ----

ZRMetricsFam Fam(const std::string& name, std::vector<ZRMetric> ms) {
  // The tests give a family's name twice, here and as the key in the PushResult. The joiner is
  // handed the family without that key and picks the join from the family itself, so the two must
  // agree.
  return ZRMetricsFam{kubestatemetrics::store::SharedName("t"), kubestatemetrics::store::SharedName(name),
                      std::move(ms)};
}

// Holds a check prepared by hand instead of by Configure, with sample pods and the steps that turn
// them into a joiner. Tests may still set the cluster name and tags, as these do not enter the
// joiner.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this merge instance.LabelJoins would be empty, and both Joining and newLabelJoiner
    // would work with no joins at all. The mapper's defaults below are what turns label keys into
    // tag keys such as "kube_namespace".
    check.mergeLabelJoins(defaultLabelJoins());
    check.mergeLabelsMapper(defaultLabelsMapper());
  }
  // Two pods of one replica set on one node, so that they fall in the same group when counted.
  // Only p1 has a phase, pod labels and an empty priority class. The first family of kube_pod_info
  // is p1's, which later tests rely on when they replace index 0.
  PushResult Pods() {
    const auto& ust = unifiedServiceTaggingLabels();
    PushResult r;
    r["kube_pod_info"].push_back(Fam("kube_pod_info", {M({{"namespace", "ns"},
                                                          {"pod", "p1"},
                                                          {"node", "worker1"},
                                                          {"created_by_kind", "ReplicaSet"},
                                                          {"created_by_name", "web-5d8f7c9b4"},
                                                          {"priority_class", ""}},
                                                         1)}));
    r["kube_pod_info"].push_back(Fam("kube_pod_info", {M({{"namespace", "ns"},
                                                          {"pod", "p2"},
                                                          {"node", "worker1"},
                                                          {"created_by_kind", "ReplicaSet"},
                                                          {"created_by_name", "web-5d8f7c9b4"}},
                                                         1)}));
    // A pod has one metric per phase, and the value tells which phase holds. Here Running is 1 and
    // Pending is 0, so only Running may be joined to the pod's other metrics.
    r["kube_pod_status_phase"].push_back(
        Fam("kube_pod_status_phase", {M({{"namespace", "ns"}, {"pod", "p1"}, {"phase", "Running"}}, 1),
                                      M({{"namespace", "ns"}, {"pod", "p1"}, {"phase", "Pending"}}, 0)}));
    r["kube_pod_labels"].push_back(
        Fam("kube_pod_labels", {M({{"namespace", "ns"}, {"pod", "p1"}, {ust[0], "prod"}, {"label_viz", "shop"}}, 1)}));
    return r;
  }
  // The joined families' metrics a run inserts.
  PushResult Joining(const PushResult& r) const {
    // Applies by hand the two filters the joiner does not apply itself in insertFamilies: families
    // that have a join, then metrics whose value is 1. If the zeros were let in, p1 would be
    // tagged with both of its phases.
    PushResult filtered;
    for (const auto& [name, fams] : r) {
      if (!check.instance.LabelJoins.contains(name)) continue;
      for (const auto& f : fams) {
        // The type and name are kept although the metrics are filtered, as the joiner needs the
        // name to find the join. A family with no metric left is passed on empty.
        ZRMetricsFam ones{f.Type, f.Name, {}};
        for (const auto& m : f.ListMetrics)
          if (KSMCheck::metricFilter(m)) ones.ListMetrics.push_back(m);
        filtered[name].push_back(ones);
      }
    }
    return filtered;
  }
  labelJoiner Joined(const PushResult& r) {
    // The joiner is new, so plain inserts are enough: there is nothing from an earlier run that
    // beginInserts and endInserts would have to drop. It also has a serial of its own, so joins
    // recorded with another joiner are never taken as unchanged by it.
    labelJoiner j = newLabelJoiner(check.instance.LabelJoins);
    j.insertFamilies(Joining(r));
    return j;
  }
  KSMCheck check;
};

TEST_F(CheckTest, PodMetricGetsJoinedTagsAndTheNodeAsHost) {
  check.clusterName = "c1";
  check.instance.Tags = {"kube_cluster_name:c1"};
  auto r = Pods();
  labelJoiner j = Joined(r);
  // Static because the check and the joiner remember results by the address of the override map,
  // not by its contents. A map that ended while they are in use could leave its address to a
  // different one.
  static const std::map<std::string, std::string> kOverride{{"phase", "pod_phase"}};
  auto [host, tags] = check.hostnameAndTags(*L({{"namespace", "ns"}, {"pod", "p1"}}), j, &kOverride);
  // The metric has no node label. The node comes from the joined kube_pod_info, and the cluster
  // name is put after it: "worker1" and "c1" give "worker1-c1".
  EXPECT_EQ(host, "worker1-c1");
  for (const char* t : {"kube_namespace:ns", "pod_name:p1", "node:worker1", "pod_phase:Running", "env:prod",
                        "kube_replica_set:web-5d8f7c9b4", "kube_deployment:web", "kube_cluster_name:c1"})
    EXPECT_TRUE(HasTag(tags, t)) << t;
  EXPECT_FALSE(HasTag(tags, "pod_phase:Pending"));
  for (const auto& t : tags) {
    // The two created_by labels do not become tags of their own: together they give the owner tags
    // checked above, the replica set and its deployment.
    EXPECT_FALSE(t.starts_with("created_by")) << t;
    EXPECT_FALSE(t.starts_with("kube_priority_class")) << t;  // empty values are not joined
  }
  EXPECT_EQ(tags.back(), "kube_cluster_name:c1");

  // Without the pod override, "phase" stays "phase"; without a cluster, the bare node.
  check.clusterName.clear();
  // With no pod label the pod joins cannot match, so the host can only come from the metric's own
  // node label. The same label key was looked up with kOverride just before; the null override
  // must get its own answer, not the remembered "pod_phase".
  auto [h2, t2] =
      check.hostnameAndTags(*L({{"namespace", "ns"}, {"phase", "Active"}, {"node", "worker1"}}), j, nullptr);
  EXPECT_EQ(h2, "worker1");
  EXPECT_TRUE(HasTag(t2, "phase:Active"));
}

TEST_F(CheckTest, OwnerLabelsBecomeOwnerTags) {
  // With no joins at all, the owner tags can only come from the metric's own owner_kind and
  // owner_name.
  labelJoiner j = newLabelJoiner({});
  auto [host, tags] =
      check.hostnameAndTags(*L({{"owner_kind", "ReplicaSet"}, {"owner_name", "web-5d8f7c9b4"}}), j, nullptr);
  EXPECT_EQ(tags, (Tags{"kube_replica_set:web-5d8f7c9b4", "kube_deployment:web"}));
  // The job names here follow a rule apart from validateJob's: three digits are enough in
  // "backup-271", where validateJob refuses "backup-123". The single digit of "db-migrate-2" is
  // too short, so it gets the job tag alone.
  EXPECT_EQ(ownerTags("Job", "backup-271"), (Tags{"kube_job:backup-271", "kube_cronjob:backup"}));
  EXPECT_EQ(ownerTags("Job", "db-migrate-2"), (Tags{"kube_job:db-migrate-2"}));
  EXPECT_EQ(ownerTags("ReplicaSet", "api-1234567"), (Tags{"kube_replica_set:api-1234567", "kube_deployment:api"}));
  // A kind that is not known gives no tags instead of a tag made from its name, and so does an
  // empty one.
  EXPECT_TRUE(ownerTags("Gizmo", "x").empty());
  EXPECT_TRUE(ownerTags("", "x").empty());
}

TEST_F(CheckTest, GetAllLabelsAndLabelsAsTags) {
  // A check of its own is used, since the fixture's already has the defaults merged and this test
  // is about user settings that are there before them.
  KSMCheck k;
  k.instance.LabelJoins["kube_pod_labels"] = {{"pod", "namespace"}, {"*"}};
  k.instance.LabelsAsTags["pod"] = {{"viz", "application"}};
  k.instance.LabelsAsTags["node"] = {{"role", "node_role"}};
  k.instance.LabelsMapper["label_role"] = "mine";
  // The steps build on each other: "*" becomes GetAllLabels, the default joins come in beside the
  // user's, labels_as_tags then adds its labels to the joins and the mapper, and the default
  // mapper entries come last.
  for (auto& [n, j] : k.instance.LabelJoins) j.setupGetAllLabels();
  k.mergeLabelJoins(defaultLabelJoins());
  k.processLabelsAsTags();
  k.mergeLabelsMapper(defaultLabelsMapper());
  EXPECT_TRUE(k.instance.LabelJoins["kube_pod_labels"].GetAllLabels);
  EXPECT_EQ(k.instance.LabelJoins["kube_node_labels"].LabelsToMatch, (Tags{"node"}));
  // The label asked for under "node" is added after the default ones, with "label_" before its
  // name. The instance's list grows by it, while the default table must still have its four
  // entries, as checked below.
  EXPECT_EQ(k.instance.LabelJoins["kube_node_labels"].LabelsToGet.back(), "label_role");
  EXPECT_EQ(k.instance.LabelsMapper["label_viz"], "application");
  // Two settings name this label: labels_as_tags wants "node_role" and labels_mapper wants "mine".
  EXPECT_EQ(k.instance.LabelsMapper["label_role"], "mine");                      // labels_mapper wins
  EXPECT_EQ(defaultLabelJoins().at("kube_node_labels").LabelsToGet.size(), 4u);  // defaults untouched

  labelJoiner j = newLabelJoiner(k.instance.LabelJoins);
  PushResult r;
  r["kube_pod_labels"].push_back(
      Fam("kube_pod_labels", {M({{"namespace", "ns"}, {"pod", "p1"}, {"label_viz", "shop"}, {"label_e", ""}}, 1)}));
  j.insertFamilies(r);
  auto add = j.getLabelsToAdd(*L({{"namespace", "ns"}, {"pod", "p1"}}));
  // The metric has four labels, but namespace and pod are the ones matched on and are not given
  // back. With GetAllLabels an empty value counts, unlike the empty priority class of the pod
  // test, which is a label asked for by name.
  ASSERT_EQ(add.size(), 2u);
  EXPECT_EQ(add[0].key, "label_viz");
  EXPECT_EQ(add[1].key, "label_e");  // empty values too
  auto [host, tags] = k.hostnameAndTags(*L({{"namespace", "ns"}, {"pod", "p1"}}), j, nullptr);
  EXPECT_TRUE(HasTag(tags, "application:shop"));
  // Both labels to match must agree: the same pod name in another namespace is another object.
  EXPECT_TRUE(j.getLabelsToAdd(*L({{"namespace", "other"}, {"pod", "p1"}})).empty());
}

TEST_F(CheckTest, AggregatorsCountPerStoreAndSendZeroGroups) {
  auto r = Pods();
  labelJoiner j = Joined(r);
  PushResult ns;
  for (const auto& [name, phase] :
       std::vector<std::pair<std::string, std::string>>{{"a", "Active"}, {"b", "Active"}, {"c", "Active"}}) {
    // Each namespace gives one metric per phase, so the values have to be summed: Active is 1+1+1
    // = 3 and Terminating 0+0+0 = 0. Counting the metrics instead would give 3 for both.
    ns["kube_namespace_status_phase"].push_back(
        Fam("kube_namespace_status_phase",
            {M({{"namespace", name}, {"phase", "Active"}}, phase == "Active" ? 1 : 0),
             M({{"namespace", name}, {"phase", "Terminating"}}, phase == "Terminating" ? 1 : 0)}));
  }
  FakeSender s;
  check.processMetrics(s, ns, j);
  std::map<std::string, double> counts;
  for (const auto& m : s.Metrics()) {
    if (m.name == "kubernetes_state.namespace.count") counts[m.tags.at(0)] = m.value;
  }
  // The group whose total is 0 must be sent as well, so that a phase nothing is in reads as 0 and
  // not as missing.
  EXPECT_EQ(counts, (std::map<std::string, double>{{"phase:Active", 3}, {"phase:Terminating", 0}}));

  FakeSender p;
  check.processMetrics(p, r, j);
  int podCounts = 0;
  for (const auto& m : p.Metrics()) {
    if (m.name != "kubernetes_state.pod.count") continue;
    podCounts++;
    // Both pods share node, namespace and owner, so their kube_pod_info metrics make one group of
    // 2. p1's phase, labels and priority class must not split it, which the count of one gauge
    // below confirms.
    EXPECT_EQ(m.value, 2);
    EXPECT_EQ(m.hostname, "worker1");
    for (const char* t : {"node:worker1", "kube_namespace:ns", "kube_replica_set:web-5d8f7c9b4", "kube_deployment:web"})
      EXPECT_TRUE(HasTag(m.tags, t)) << t;
  }
  EXPECT_EQ(podCounts, 1);
  // Flushed: a second store starts from nothing.
  FakeSender empty;
  // The aggregators belong to the check and outlive the call, so flush has to empty them.
  // Otherwise these groups would be sent again with the next store's.
  check.processMetrics(empty, {}, j);
  EXPECT_TRUE(empty.Metrics().empty());

  // Groups are keyed by an array of four label values, so a fifth allowed label has no place and
  // the result is null.
  EXPECT_EQ(newCountObjectsAggregator("x", "y", {"a", "b", "c", "d", "e"}), nullptr);
}

// A metric's texts are kept from run to run while its label map and the
// tags of its joined objects stay; when a joined object changes or goes,
// so do they.
TEST_F(CheckTest, TextsFollowTheJoinedObjectsFromRunToRun) {
  check.clusterName = "c1";
  check.instance.Tags = {"kube_cluster_name:c1"};
  PushResult sent;  // a renamed family and a transformed one, kept by the "store"
  // Built once and walked in each run, so the label maps keep their addresses. That is the
  // condition for an entry to be used again, and it leaves the joined objects as the only thing
  // that changes between runs.
  sent["kube_pod_container_status_waiting"].push_back(Fam(
      "kube_pod_container_status_waiting", {M({{"namespace", "ns"}, {"pod", "p1"}, {"container", "web"}}, 1)}));
  sent["kube_pod_status_phase"].push_back(Fam(
      "kube_pod_status_phase", {M({{"namespace", "ns"}, {"pod", "p1"}, {"phase", "Running"}}, 1)}));
  FakeSender s;  // one sender for every run, as a check has
  auto run = [&](const PushResult& joins) {
    const size_t before = s.Metrics().size();
    // Starts a new run number, so that the sweep in endRunForTest can tell the families walked in
    // this run from those left over, and then let go of the lists no entry uses.
    check.beginRunForTest();
    // The joiner is made anew for the run, so the joins recorded in the last one cannot be
    // confirmed by serial and have to be looked up again.
    check.processMetrics(s, sent, Joined(joins));
    check.endRunForTest();
    auto all = s.Metrics();
    std::map<std::string, std::pair<std::string, Tags>> got;
    for (size_t i = before; i < all.size(); ++i) got[all[i].name] = {all[i].hostname, all[i].tags};
    EXPECT_EQ(got.size(), 2u);
    return got;
  };
  const auto first = run(Pods());
  for (const auto& [name, texts] : first) {
    EXPECT_EQ(texts.first, "worker1-c1") << name;
    for (const char* t : {"kube_namespace:ns", "pod_name:p1", "env:prod", "kube_deployment:web"})
      EXPECT_TRUE(HasTag(texts.second, t)) << name << " " << t;
  }
  // Compares hosts and whole tag lists, so the order of the tags must stay the same too.
  EXPECT_EQ(run(Pods()), first);
  // The two metrics' host and tags, each text once.
  EXPECT_EQ(check.keptListsForTest(), 2u);
  // Taken after two equal runs as the measure for the end of the test: once the first objects are
  // back, exactly as many texts must be held.
  const size_t texts = check.keptTextsForTest();

  // The pod's labels and node change: the same label maps get new texts.
  PushResult changed = Pods();
  const auto& ust = unifiedServiceTaggingLabels();
  changed["kube_pod_labels"][0].ListMetrics[0] = M({{"namespace", "ns"}, {"pod", "p1"}, {ust[0], "staging"}}, 1);
  // The pod moves to another node and another owner at once. The host, the node tag and the owner
  // tags all come from this one joined object, so none of the old ones may survive.
  changed["kube_pod_info"][0].ListMetrics[0] = M(
      {{"namespace", "ns"}, {"pod", "p1"}, {"node", "worker2"}, {"created_by_kind", "Job"}, {"created_by_name", "b-1"}},
      1);
  for (const auto& [name, texts] : run(changed)) {
    EXPECT_EQ(texts.first, "worker2-c1") << name;
    EXPECT_TRUE(HasTag(texts.second, "env:staging")) << name;
    EXPECT_FALSE(HasTag(texts.second, "env:prod")) << name;
    EXPECT_TRUE(HasTag(texts.second, "kube_job:b-1")) << name;
    EXPECT_FALSE(HasTag(texts.second, "kube_deployment:web")) << name;
  }
  // No joined object left: the metric's own labels alone.
  for (const auto& [name, texts] : run({})) {
    // Neither metric has a node label of its own, so without the join there is no host.
    EXPECT_EQ(texts.first, "") << name;
    EXPECT_EQ(texts.second.size(), 4u) << name;  // namespace, pod, container or phase, cluster
    EXPECT_FALSE(HasTag(texts.second, "env:prod")) << name;
  }
  EXPECT_EQ(run(Pods()), first);
  // What the changes made went with them: as much is kept as at first.
  EXPECT_EQ(check.keptListsForTest(), 2u);
  // An equal count shows that the texts of "staging", "worker2" and the job were released. Texts
  // are counted by their users in the pool, so one handle left behind would show here as an extra
  // text.
  EXPECT_EQ(check.keptTextsForTest(), texts);
}

// The check's joiner lives from run to run and each run inserts what it
// joins again: a metric's kept texts are those of its joined objects as
// the run has them, whether an object changed, went, came back, or came
// where there was none; the same as a joiner made for the run alone gives.
TEST_F(CheckTest, AJoinerKeptFromRunToRunGivesEachRunsJoinedTags) {
  const auto& ust = unifiedServiceTaggingLabels();
  PushResult sent;  // a renamed family, a transformed one of the pod and one of the node
  sent["kube_pod_container_status_waiting"].push_back(Fam(
      "kube_pod_container_status_waiting", {M({{"namespace", "ns"}, {"pod", "p1"}, {"container", "web"}}, 1)}));
  sent["kube_pod_status_phase"].push_back(Fam(
      "kube_pod_status_phase", {M({{"namespace", "ns"}, {"pod", "p1"}, {"phase", "Running"}}, 1)}));
  sent["kube_node_spec_unschedulable"].push_back(
      Fam("kube_node_spec_unschedulable", {M({{"node", "worker1"}}, 0)}));
  // Takes the result by value, so each use adds the node's labels to a copy and leaves its
  // argument as it was.
  auto zone = [](PushResult r, const std::string& z) {
    r["kube_node_labels"].push_back(
        Fam("kube_node_labels", {M({{"node", "worker1"}, {"label_topology_kubernetes_io_zone", z}}, 1)}));
    return r;
  };
  PushResult changed = zone(Pods(), "z1");
  changed["kube_pod_labels"][0].ListMetrics[0] = M({{"namespace", "ns"}, {"pod", "p1"}, {ust[0], "staging"}}, 1);
  changed["kube_pod_info"][0].ListMetrics[0] = M(
      {{"namespace", "ns"}, {"pod", "p1"}, {"node", "worker2"}, {"created_by_kind", "Job"}, {"created_by_name", "b-1"}},
      1);
  PushResult pending = zone(Pods(), "z1");  // the phase joined is another
  pending["kube_pod_status_phase"][0].ListMetrics = {M({{"namespace", "ns"}, {"pod", "p1"}, {"phase", "Running"}}, 0),
                                                     M({{"namespace", "ns"}, {"pod", "p1"}, {"phase", "Pending"}}, 1)};
  PushResult twoLabels = zone(Pods(), "z1");  // a second label metric of p1 adds after the first
  twoLabels["kube_pod_labels"].push_back(
      Fam("kube_pod_labels", {M({{"namespace", "ns"}, {"pod", "p1"}, {ust[1], "cart"}}, 1)}));
  PushResult otherPods;  // p1 gone, p2 and p3 there
  for (const char* pod : {"p2", "p3"}) {
    otherPods["kube_pod_labels"].push_back(
        Fam("kube_pod_labels", {M({{"namespace", "ns"}, {"pod", pod}, {ust[0], "dev"}}, 1)}));
  }
  // The order is part of the test, since the kept joiner goes from each state to the next: a
  // change, an object leaving, coming back, a label added to one that stays, and pods coming where
  // none were found.
  const std::vector<std::pair<std::string, PushResult>> runs{
      {"first", zone(Pods(), "z1")},
      {"the same again", zone(Pods(), "z1")},
      {"the pod's labels and node changed", changed},
      {"the node's zone alone changed", zone(changed, "z2")},
      {"no joined object", {}},
      {"the objects back", zone(Pods(), "z1")},
      {"another phase", pending},
      {"a label added", twoLabels},
      {"the label gone again", zone(Pods(), "z1")},
      {"other pods only", otherPods},
      {"the node alone", zone({}, "z1")},
      {"all back", zone(Pods(), "z1")},
  };

  // The kept joiner's check, and one of a joiner made for each run.
  KSMCheck fresh;
  for (KSMCheck* c : {&check, &fresh}) {
    c->clusterName = "c1";
    c->instance.Tags = {"kube_cluster_name:c1"};
  }
  // The fixture's SetUp prepared only its own check; this one needs the same joins and mapper for
  // the results to be comparable.
  fresh.mergeLabelJoins(defaultLabelJoins());
  fresh.mergeLabelsMapper(defaultLabelsMapper());
  using Got = std::map<std::string, std::pair<std::string, Tags>>;
  auto run = [&](KSMCheck& c, FakeSender& s, const labelJoiner& j) {
    const size_t before = s.Metrics().size();
    c.beginRunForTest();
    c.processMetrics(s, sent, j);
    c.endRunForTest();
    auto all = s.Metrics();
    Got got;
    for (size_t i = before; i < all.size(); ++i) got[all[i].name] = {all[i].hostname, all[i].tags};
    return got;
  };
  labelJoiner kept = newLabelJoiner(check.instance.LabelJoins);
  // One sender for each check: the kept texts are prepared for a given sender, and separate ones
  // keep the two checks' metrics apart.
  FakeSender keptSender, freshSender;
  std::set<Got> seen;
  for (const auto& [what, joins] : runs) {
    // Inserting between these two calls replaces what the joiner holds. Without them the labels of
    // each run would be added to those of the runs before.
    kept.beginInserts();
    kept.insertFamilies(Joining(joins));
    kept.endInserts();
    const Got got = run(check, keptSender, kept);
    // The joiner made for this run alone gives the expected result: it has no past, so a
    // difference means that the kept one, or the texts kept with it, held on to something old.
    EXPECT_EQ(got, run(fresh, freshSender, Joined(joins))) << what;
    EXPECT_EQ(got.size(), 3u) << what;
    seen.insert(got);
  }
  // The twelve runs repeat some states: the first is seen five times, and "other pods only" gives
  // these metrics the same as "no joined object". That leaves 7 distinct results, which shows that
  // the comparison above was not between runs that are all alike.
  EXPECT_EQ(seen.size(), 7u);  // the runs' tags are not all alike
  // The first run's tags, the pod's and the node's joins in them.
  const Got first = run(check, keptSender, kept);
  // Shows the order of the tags: the metric's own labels, what the joins add, the check's tags,
  // then what the transformer appends.
  EXPECT_EQ(first.at("kubernetes_state.node.status").second,
            (Tags{"node:worker1", "kube_zone:z1", "kube_cluster_name:c1", "status:schedulable"}));
  EXPECT_TRUE(HasTag(first.at("kubernetes_state.container.waiting").second, "env:prod"));
}

// Inserts given again as they were leave what a metric found unchanged;
// any change to an object it found, or an object coming where it found
// none, is told; another joiner's record is never taken for its own.
TEST_F(CheckTest, JoinerTellsWhatAMetricFoundChanged) {
  const auto& ust = unifiedServiceTaggingLabels();
  auto labels = [&](const char* pod, const char* env) {
    PushResult r;
    r["kube_pod_labels"].push_back(
        Fam("kube_pod_labels", {M({{"namespace", "ns"}, {"pod", pod}, {ust[0], env}}, 1)}));
    return r;
  };
  labelJoiner j = newLabelJoiner(check.instance.LabelJoins);
  auto insert = [&](const PushResult& r) {
    j.beginInserts();
    j.insertFamilies(r);
    j.endInserts();
  };
  insert(labels("p1", "prod"));
  const auto p1 = L({{"namespace", "ns"}, {"pod", "p1"}, {"container", "web"}});
  const auto p2 = L({{"namespace", "ns"}, {"pod", "p2"}});
  const auto none = L({{"container", "web"}});  // matches no join
  labelJoiner::joinDeps d1, d2, dn;
  // A record is compared with the joiner as it was when the record was made. After a change it
  // stays out of date, so the records are made again before the next step is judged.
  auto record = [&] {
    j.recordJoins(*p1, d1);
    j.recordJoins(*p2, d2);
    j.recordJoins(*none, dn);
  };
  record();
  insert(labels("p1", "prod"));
  // The object was inserted again with equal labels, so it does not count as changed. Were each
  // insert a change, a metric's texts would have to be made again in every run.
  EXPECT_TRUE(j.unchanged(d1));
  EXPECT_TRUE(j.unchanged(d2));
  insert(labels("p1", "staging"));
  EXPECT_FALSE(j.unchanged(d1));
  EXPECT_TRUE(j.unchanged(d2));  // no pod came where p2 found none
  EXPECT_TRUE(j.unchanged(dn));
  record();
  PushResult both = labels("p1", "staging");
  both["kube_pod_labels"].push_back(labels("p2", "dev")["kube_pod_labels"][0]);
  insert(both);
  EXPECT_TRUE(j.unchanged(d1));
  // The record for p2 holds no object, only that the search found none. The arrival of an object
  // where it searched is therefore what has to end it.
  EXPECT_FALSE(j.unchanged(d2));  // a pod came
  record();
  insert(labels("p2", "dev"));
  // Only p2 was inserted this time, so endInserts dropped p1. p2 itself was given as before and
  // its record holds.
  EXPECT_FALSE(j.unchanged(d1));  // p1 went
  EXPECT_TRUE(j.unchanged(d2));
  EXPECT_TRUE(j.unchanged(dn));
  EXPECT_TRUE(j.getLabelsToAdd(*p1).empty());
  // Inserts outside beginInserts add to what is held.
  record();
  j.insertFamilies(labels("p2", "dev"));
  EXPECT_FALSE(j.unchanged(d2));
  // Nothing is merged or replaced here: the same label is now held twice for p2, once from each
  // insert.
  EXPECT_EQ(j.getLabelsToAdd(*p2).size(), 2u);
  // Another joiner with the same objects: what was recorded in j is no use.
  labelJoiner other = newLabelJoiner(check.instance.LabelJoins);
  other.insertFamilies(labels("p2", "dev"));
  // Recorded afresh so that j itself would call it unchanged. The only thing left for the other
  // joiner to refuse it by is the serial.
  j.recordJoins(*p2, d2);
  EXPECT_FALSE(other.unchanged(d2));
}

// A cluster whose objects keep changing: every run makes each metric's
// texts again, and what the check keeps stays that of one run (the texts
// of the changes before go); the texts sent are the current ones.
TEST_F(CheckTest, KeptTextsOfAChurningClusterStayBounded) {
  FakeSender s;
  constexpr int kPods = 2000;
  size_t firstTexts = 0;
  for (int round = 0; round < 20; ++round) {
    // Built again in each round, so no label map is carried over, and the container's name changes
    // as well. No entry of the round before can be used again.
    PushResult sent;
    auto& fams = sent["kube_pod_container_status_waiting"];
    for (int i = 0; i < kPods; ++i) {
      fams.push_back(Fam("kube_pod_container_status_waiting",
                         {M({{"namespace", "ns"}, {"pod", "p" + std::to_string(i)},
                             {"container", "web-" + std::to_string(round)}},
                            1)}));
    }
    const size_t before = s.Metrics().size();
    check.beginRunForTest();
    check.processMetrics(s, sent, Joined({}));
    check.endRunForTest();
    // Each pod's name is in its tags, so the 2000 metrics need 2000 lists. More would mean that
    // lists of an earlier round are still held.
    EXPECT_LE(check.keptListsForTest(), static_cast<size_t>(kPods)) << "round " << round;
    if (round == 0) firstTexts = check.keptTextsForTest();
    // A round has as many different texts as the first, "web-7" taking the place of "web-6", so
    // the first round's count is the bound for the later ones.
    EXPECT_LE(check.keptTextsForTest(), firstTexts) << "round " << round;
    auto all = s.Metrics();
    ASSERT_EQ(all.size() - before, static_cast<size_t>(kPods));
    // Looks at a sample, the metrics at offsets 0, 499, 998, 1497 and 1996 of the round, which is
    // enough to catch tags of an earlier round.
    for (size_t i = before; i < all.size(); i += 499) {
      EXPECT_TRUE(HasTag(all[i].tags, "kube_container_name:web-" + std::to_string(round))) << "round " << round;
    }
  }
}

// Each run's families are new and the last run's are gone after it: a new
// label map is made where a gone one was, whenever there is such a place
// (as an allocator does), and is not taken for it. Both paths a metric's
// texts take are walked: a renamed gauge and a shared transformer's.
TEST_F(CheckTest, ANewLabelMapWhereAGoneOneWasGetsItsOwnTexts) {
  // Hands out label maps in two fixed places, so that a new map lands at the address of a gone one
  // by design and not by the allocator's chance. The kept entries compare addresses, and this is
  // the case in which an address alone could mislead them.
  struct Places {
    alignas(LabelMap) unsigned char room[2][sizeof(LabelMap)];
    bool taken[2] = {false, false};
    std::shared_ptr<const LabelMap> Make(std::vector<LabelMap::Entry> e) {
      for (int i = 0; i < 2; ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        const LabelMap* m = new (room[i]) LabelMap(std::move(e));
        // The deleter ends the map's life without freeing memory, as the room belongs to Places,
        // and marks the place as free for the next map. It holds a pointer to Places, which must
        // therefore outlive each map it made.
        return std::shared_ptr<const LabelMap>(m, [this, i](const LabelMap* gone) {
          gone->~LabelMap();
          taken[i] = false;
        });
      }
      // Both places can still be taken when something holds the last round's maps; the new map is
      // then made on the heap. The entries are moved only once, since the loop returns as soon as
      // it has used them.
      return L(std::move(e));
    }
  };
  auto places = std::make_unique<Places>();  // outlives the check's holds
  FakeSender s;
  KSMCheck c;
  c.mergeLabelJoins(defaultLabelJoins());
  c.mergeLabelsMapper(defaultLabelsMapper());
  labelJoiner joiner = newLabelJoiner(c.instance.LabelJoins);  // the check's, kept from run to run
  for (int round = 0; round < 8; ++round) {
    const std::string container = "web-" + std::to_string(round);
    // Alternates so that texts left from the round before are always the wrong ones.
    const std::string phase = round % 2 == 0 ? "Running" : "Pending";
    auto sent = std::make_unique<PushResult>();
    (*sent)["kube_pod_container_status_waiting"].push_back(
        Fam("kube_pod_container_status_waiting",
            {ZRMetric{places->Make({{"namespace", "ns"}, {"pod", "p1"}, {"container", container}}), 1}}));
    (*sent)["kube_pod_status_phase"].push_back(Fam(
        "kube_pod_status_phase", {ZRMetric{places->Make({{"namespace", "ns"}, {"pod", "p1"}, {"phase", phase}}), 1}}));
    const size_t before = s.Metrics().size();
    c.beginRunForTest();
    // Nothing is inserted, and the joiner stays the same from round to round. The joins thus give
    // no reason to make texts again, and only the label map can tell that the metric is a new one.
    joiner.beginInserts();
    joiner.endInserts();
    c.processMetrics(s, *sent, joiner);
    c.endRunForTest();
    // Drops the families before the next round makes its own. From here on, only what the check
    // itself holds can keep their label maps alive and their places taken.
    sent.reset();
    auto all = s.Metrics();
    ASSERT_EQ(all.size() - before, 2u) << "round " << round;
    for (size_t i = before; i < all.size(); ++i) {
      const std::string want = all[i].name == "kubernetes_state.container.waiting" ? "kube_container_name:" + container
                                                                                   : "pod_phase:" + phase;
      EXPECT_TRUE(HasTag(all[i].tags, want)) << "round " << round << " " << all[i].name;
    }
  }
}

TEST_F(CheckTest, TelemetryCountsKnownFamiliesAndUnknownOnes) {
  check.instance.Telemetry = true;
  check.instance.Tags = {"t:1"};
  PushResult r;
  // This family has two metrics but adds 1 to the unknown count, which goes by family. The
  // configmap family is information-like and adds to neither figure. The total is 1 for the volume
  // claim and 3 for the pod family, whose zeros count too: 4.
  r["kube_node_spec_taint"].push_back(Fam("kube_node_spec_taint", {M({}, 1), M({}, 1)}));
  r["kube_configmap_info"].push_back(Fam("kube_configmap_info", {M({}, 1)}));
  r["kube_persistentvolumeclaim_access_mode"].push_back(Fam("kube_persistentvolumeclaim_access_mode", {M({}, 1)}));
  r["kube_pod_status_ready"].push_back(Fam("kube_pod_status_ready", {M({}, 1), M({}, 0), M({}, 0)}));
  check.processTelemetry(r);
  FakeSender s;
  check.sendTelemetry(s);
  std::map<std::string, double> got;
  // The check's own tag comes first, so a second tag is the resource's name. It is made part of
  // the key because the per-resource gauges share one name. The resource comes from the family's
  // name, as the type is "t" throughout.
  for (const auto& m : s.Metrics()) got[m.name + (m.tags.size() > 1 ? "|" + m.tags[1] : "")] = m.value;
  EXPECT_EQ(got["kubernetes_state.telemetry.metrics.count.total"], 4);
  EXPECT_EQ(got["kubernetes_state.telemetry.unknown_metrics.count"], 1);
  EXPECT_EQ(got["kubernetes_state.telemetry.metrics.count|resource_name:pod"], 3);
  EXPECT_EQ(got["kubernetes_state.telemetry.metrics.count|resource_name:persistentvolumeclaim"], 1);
  FakeSender again;
  check.sendTelemetry(again);  // reset after the send
  // The total and the unknown count are sent even at 0, while the resources are forgotten until a
  // family of theirs is counted again.
  EXPECT_EQ(again.Metrics().size(), 2u);
  EXPECT_EQ(again.Metrics()[0].value, 0);
}

class KSMRunTest : public aggregator::testutil::AggregatorFixture {
 protected:
  void SetUp() override {
    AggregatorFixture::SetUp();
    Init();
  }
};

TEST_F(KSMRunTest, LeaderElectionOffFailsAndSkipNeedsACheckRunner) {
  config::Global().Set("leader_election", false);
  auto s = std::make_shared<FakeSender>();
  KSMCheck k;
  // Registers the fake under the check's ID, so that Run gets this sender. An error reads as true,
  // so success is asserted as false throughout.
  ASSERT_FALSE(aggregator::SetSender(s, k.ID()));
  auto err = k.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Leader Election not enabled. The fleetward will not run the kube-state-metrics core check.");
  // Skipping the election takes both the option and a cluster-check runner. The three runs go
  // through neither, the option alone, and both; only the last succeeds, with no stores to read
  // since Configure was not called.
  k.instance.LeaderSkip = true;  // not a cluster-check runner: no effect
  EXPECT_TRUE(k.Run());
  k.isCLCRunner = true;
  EXPECT_FALSE(k.Run());
  // One commit after three runs: those that fail on the election end before they commit.
  EXPECT_EQ(s->Commits(), 1);
  EXPECT_TRUE(s->DefaultHostnameDisabled());
}

TEST(KSMConfigTest, Decoding) {
  KSMConfig c;
  ASSERT_FALSE(DecodeKSMConfig(R"(
collectors: [pods, nodes]
label_joins:
  kube_pod_labels:
    labels_to_match: [pod, namespace]
    labels_to_get: ["*"]
labels_as_tags:
  pod:
    app: application
labels_mapper:
  label_team: team
tags: [a:b]
disable_global_tags: true
namespaces: [shop]
resync_period: 30
telemetry: true
skip_leader_election: true
)",
                               c));
  EXPECT_EQ(c.Collectors, (Tags{"pods", "nodes"}));
  // Decoding leaves "*" as plain text in the list. Turning it into GetAllLabels is a later step,
  // setupGetAllLabels.
  EXPECT_EQ(c.LabelJoins["kube_pod_labels"].LabelsToGet, (Tags{"*"}));
  EXPECT_EQ(c.LabelsAsTags["pod"]["app"], "application");
  EXPECT_EQ(c.LabelsMapper["label_team"], "team");
  EXPECT_TRUE(c.DisableGlobalTags && c.Telemetry && c.LeaderSkip);
  EXPECT_EQ(c.ResyncPeriod, 30);
  KSMConfig bad;
  // A value of the wrong kind is an error and does not quietly leave the default: first a word for
  // a number, then a number for a list.
  EXPECT_TRUE(DecodeKSMConfig("resync_period: soon", bad));
  EXPECT_TRUE(DecodeKSMConfig("collectors: 5", bad));
}

// "skip_leader_election" in every spelling, read as the other cluster
// checks read it.
TEST(KSMConfigTest, LeaderSkipSpellings) {
  for (const auto& c : kLeaderSkipSpellings) {
    SCOPED_TRACE(c.yaml);
    KSMConfig cfg;
    const util::Error err = DecodeKSMConfig(c.yaml, cfg);
    // An empty want marks a spelling that must be refused, with the exact message below. Otherwise
    // it holds the value the spelling stands for, so a false one is told apart from a refusal.
    if (c.want) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(cfg.LeaderSkip, *c.want);
    } else {
      EXPECT_EQ(err.message(), "yaml: cannot read skip_leader_election as a boolean");
    }
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::cluster::ksm
