#include "pkg/collector/corechecks/cluster/orchestrator/extract.h"

#include <gtest/gtest.h>

namespace kelvane::collector::corechecks::cluster::orchestrator {
namespace {

using Strings = std::vector<std::string>;

Json Obj(Json spec, Json status = Json::object()) {
  return {{"metadata", {{"name", "x"}, {"uid", "u"}}}, {"spec", std::move(spec)}, {"status", std::move(status)}};
}

TEST(ExtractWorkloads, ReplicasStrategiesAndSelectors) {
  EXPECT_EQ(extractDeployment(Obj(Json::object())).ReplicasDesired, 1);
  EXPECT_EQ(extractReplicaSet(Obj(Json::object())).ReplicasDesired, 1);
  EXPECT_EQ(extractStatefulSet(Obj(Json::object())).Spec->DesiredReplicas, 0);
  EXPECT_EQ(extractDeployment(Obj({{"replicas", 0}})).ReplicasDesired, 0);

  auto rolling = extractDeployment(Obj(
      {{"strategy", {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", "25%"}, {"maxSurge", 1}}}}}}));
  EXPECT_EQ(rolling.MaxUnavailable, "25%");
  EXPECT_EQ(rolling.MaxSurge, "");
  auto recreate = extractDeployment(
      Obj({{"strategy", {{"type", "Recreate"}, {"rollingUpdate", {{"maxUnavailable", "25%"}, {"maxSurge", "1"}}}}}}));
  EXPECT_EQ(recreate.MaxUnavailable, "");
  EXPECT_EQ(recreate.MaxSurge, "");

  auto sel =
      extractLabelSelector({{"matchLabels", {{"viz", "web"}}},
                            {"matchExpressions", {{{"key", "tier"}, {"operator", "NotIn"}, {"values", {"db"}}}}}});
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].Key, "viz");
  EXPECT_EQ(sel[0].Operator, "In");
  EXPECT_EQ(sel[0].Values, Strings{"web"});
  EXPECT_EQ(sel[1].Key, "tier");
  EXPECT_EQ(sel[1].Operator, "NotIn");
  EXPECT_EQ(sel[1].Values, Strings{"db"});
  EXPECT_TRUE(extractLabelSelector(Json::object()).empty());
}

TEST(ExtractWorkloads, ConditionMessages) {
  auto cond = [](const char* t, const char* s, const char* m) {
    return Json{{"type", t}, {"status", s}, {"message", m}};
  };
  struct Case {
    Json conds;
    std::string want;
  };
  const std::vector<Case> deploy = {
      {{cond("Available", "False", "a"), cond("Progressing", "False", "b"), cond("ReplicaFailure", "True", "c")}, "b"},
      {{cond("Available", "False", "a")}, "a"},
      {{cond("Available", "Unknown", "a"), cond("Progressing", "False", "")}, ""},
      {{cond("Progressing", "False", "x"), cond("Progressing", "False", "y")}, "y"},
      {Json::array(), ""},
  };
  for (const auto& c : deploy) EXPECT_EQ(extractDeploymentConditionMessage(c.conds), c.want) << c.conds.dump();
  const std::vector<Case> job = {
      {{cond("Failed", "False", "m")}, "m"},
      {{cond("Failed", "True", ""), cond("Failed", "True", "later")}, "later"},
      {{cond("Complete", "True", "done")}, ""},
  };
  for (const auto& c : job) EXPECT_EQ(extractJobConditionMessage(c.conds), c.want) << c.conds.dump();
}

TEST(ExtractWorkloads, TimesAndReferences) {
  auto job = extractJob(Obj({{"backoffLimit", 4}}, {{"startTime", "2023-11-14T22:13:20.900Z"}, {"failed", 2}}));
  EXPECT_EQ(job.Status->StartTime, 1700000000);
  EXPECT_EQ(job.Status->CompletionTime, 0);
  EXPECT_EQ(job.Spec->BackoffLimit, 4);
  EXPECT_EQ(job.Status->Failed, 2);
  auto cj = extractCronJob(Obj({{"schedule", "0 3 * * *"}, {"suspend", true}},
                               {{"active", {{{"kind", "Job"}, {"name", "j1"}}, {{"kind", "Job"}, {"name", "j2"}}}}}));
  ASSERT_EQ(cj.Status->Active.size(), 2u);
  EXPECT_EQ(cj.Status->Active[0].Name, "j1");
  EXPECT_EQ(cj.Status->Active[1].Name, "j2");
  EXPECT_TRUE(cj.Spec->Suspend);
  auto ss = extractStatefulSet(
      Obj({{"replicas", 2}, {"updateStrategy", {{"type", "RollingUpdate"}, {"rollingUpdate", {{"partition", 1}}}}}}));
  EXPECT_EQ(ss.Spec->Partition, 1);
  auto ds =
      extractDaemonSet(Obj({{"updateStrategy", {{"type", "OnDelete"}, {"rollingUpdate", {{"maxUnavailable", "1"}}}}}}));
  EXPECT_EQ(ds.Spec->MaxUnavailable, "");
}

TEST(ExtractServices, ByType) {
  auto ext = extractService(Obj({{"type", "ExternalName"}, {"externalName", "db.example"}, {"clusterIP", "1.2.3.4"}}));
  EXPECT_EQ(ext.Spec->ExternalName, "db.example");
  EXPECT_EQ(ext.Spec->ClusterIP, "");
  auto cip = extractService(
      Obj({{"type", "ClusterIP"}, {"clusterIP", "10.0.0.1"}, {"externalName", "e"}, {"loadBalancerIP", "1.1.1.1"}},
          {{"loadBalancer", {{"ingress", {{{"ip", "192.0.2.1"}}}}}}}));
  EXPECT_EQ(cip.Spec->ClusterIP, "10.0.0.1");
  EXPECT_EQ(cip.Spec->ExternalName, "");
  EXPECT_EQ(cip.Spec->LoadBalancerIP, "");
  EXPECT_TRUE(cip.Status->LoadBalancerIngress.empty());
  auto lb =
      extractService(Obj({{"type", "LoadBalancer"},
                          {"externalTrafficPolicy", "Cluster"},
                          {"healthCheckNodePort", 31000},
                          {"ipFamilies", {"IPv4", "IPv6"}},
                          {"ports", {{{"port", 80}, {"targetPort", 8080}}, {{"port", 81}, {"targetPort", "web"}}}}},
                         {{"loadBalancer",
                           {{"ingress",
                             {{{"ip", "192.0.2.1"}},
                              {{"hostname", "lb1"}},
                              {{"ip", "192.0.2.2"}, {"hostname", "lb2"}},
                              Json::object()}}}}}));
  EXPECT_EQ(lb.Status->LoadBalancerIngress, (Strings{"192.0.2.1", "lb1", "lb2"}));
  EXPECT_EQ(lb.Spec->HealthCheckNodePort, 0);
  EXPECT_EQ(lb.Spec->IpFamily, "IPv4, IPv6");
  EXPECT_EQ(lb.Spec->Ports[0].TargetPort, "8080");
  EXPECT_EQ(lb.Spec->Ports[1].TargetPort, "web");
  EXPECT_EQ(extractService(
                Obj({{"type", "LoadBalancer"}, {"externalTrafficPolicy", "Local"}, {"healthCheckNodePort", 31000}}))
                .Spec->HealthCheckNodePort,
            31000);
  EXPECT_EQ(extractService(Obj(Json::object())).Spec->IpFamily, "");
}

TEST(ExtractNodes, StatusTagsRolesAndCapacities) {
  auto node = [](Json conds, bool cordoned) {
    return Json{{"spec", {{"unschedulable", cordoned}}}, {"status", {{"conditions", std::move(conds)}}}};
  };
  struct Case {
    Json n;
    std::string status;
    Strings tags;
  };
  const std::vector<Case> cases = {
      {node({{{"type", "Ready"}, {"status", "True"}}}, false), "Ready", {"node_status:ready", "node_schedulable:true"}},
      {node({{{"type", "Ready"}, {"status", "Unknown"}}}, false),
       "NotReady",
       {"node_status:notready", "node_schedulable:true"}},
      {node({{{"type", "Ready"}, {"status", "False"}}}, true),
       "NotReady,SchedulingDisabled",
       {"node_status:notready", "node_schedulable:false"}},
      {node(Json::array(), true), "Unknown,SchedulingDisabled", {"node_status:unknown", "node_schedulable:false"}},
      {node({{{"type", "Ready"}, {"status", "False"}}, {{"type", "Ready"}, {"status", "True"}}}, false),
       "Ready",
       {"node_status:ready", "node_schedulable:true"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeNodeStatus(c.n), c.status) << c.n.dump();
    EXPECT_EQ(convertNodeStatusToTags(c.status), c.tags) << c.status;
  }
  EXPECT_EQ(findNodeRoles({{"node-role.kubernetes.io/master", ""},
                           {"node-role.kubernetes.io/worker", "x"},
                           {"kubernetes.io/role", "worker"},
                           {"node-role.kubernetes.io/", "y"}}),
            (Strings{"master", "worker"}));
  auto n = extractNode(
      {{"metadata", {{"name", "n"}}},
       {"status",
        {{"capacity", {{"cpu", "4"}, {"memory", "16Gi"}, {"pods", "110"}, {"ephemeral-storage", "1Gi"}}},
         {"allocatable", {{"cpu", "1500m"}, {"memory", "0"}}},
         {"addresses", {{{"type", "InternalIP"}, {"address", "a"}}, {{"type", "InternalIP"}, {"address", "b"}}}}}}});
  EXPECT_EQ(n.Status->Capacity,
            (std::unordered_map<std::string, int64_t>{{"pods", 110}, {"memory", 17179869184}, {"cpu", 4000}}));
  EXPECT_EQ(n.Status->Allocatable, (std::unordered_map<std::string, int64_t>{{"cpu", 1500}}));
  EXPECT_EQ(n.Status->NodeAddresses.at("InternalIP"), "b");
  EXPECT_TRUE(n.Roles.empty());
}

TEST(ExtractStorage, VolumesAndClaims) {
  EXPECT_EQ(extractPersistentVolume(Obj({{"nfs", {{"server", "s"}}}})).Spec->PersistentVolumeType, "<unknown>");
  EXPECT_EQ(extractPersistentVolume(Obj({{"csi", {{"driver", "d"}}}})).Spec->PersistentVolumeType, "CSI");
  EXPECT_EQ(
      extractPersistentVolume(Obj({{"csi", Json::object()}, {"hostPath", Json::object()}})).Spec->PersistentVolumeType,
      "HostPath");
  EXPECT_TRUE(extractPersistentVolume(Obj({{"capacity", {{"storage", "0"}}}})).Spec->Capacity.empty());
  EXPECT_TRUE(extractPersistentVolume(Obj(Json::object())).Spec->Capacity.empty());
  auto pvc = extractPersistentVolumeClaim(
      Obj({{"resources", {{"requests", {{"storage", "1Gi"}}}}}},
          {{"conditions", {{{"type", "Resizing"}, {"lastTransitionTime", "2023-11-14T22:13:20Z"}}}}}));
  EXPECT_EQ(pvc.Spec->Resources->Requests.at("storage"), 1073741824);
  EXPECT_TRUE(pvc.Spec->Resources->Limits.empty());
  ASSERT_EQ(pvc.Status->Conditions.size(), 1u);
  EXPECT_EQ(pvc.Status->Conditions[0].LastTransitionTime, 1700000000);
  EXPECT_EQ(pvc.Status->Conditions[0].LastProbeTime, 0);
}

TEST(ExtractAccess, RulesSubjectsAggregation) {
  Json cr = {{"metadata", {{"name", "agg"}}},
             {"aggregationRule",
              {{"clusterRoleSelectors",
                {{{"matchLabels", {{"a", "1"}, {"b", "2"}}}}, {{"matchLabels", {{"c", "3"}, {"d", "4"}}}}}}}}};
  EXPECT_EQ(extractClusterRole(cr).AggregationRules.size(), 4u);
  auto rb = extractRoleBinding({{"roleRef", {{"apiGroup", "g"}, {"kind", "Role"}, {"name", "r"}}},
                                {"subjects", {{{"kind", "User"}, {"name", "u"}}}}});
  EXPECT_EQ(rb.RoleRef->Name, "r");
  ASSERT_EQ(rb.Subjects.size(), 1u);
  EXPECT_EQ(rb.Subjects[0].Kind, "User");
  auto sa = extractServiceAccount({{"secrets", {{{"name", "t"}, {"namespace", "n"}}}},
                                   {"imagePullSecrets", {{{"name", "p"}}}},
                                   {"automountServiceAccountToken", false}});
  EXPECT_EQ(sa.Secrets[0].Namespace, "n");
  EXPECT_EQ(sa.ImagePullSecrets[0].Name, "p");
  EXPECT_EQ(sa.ImagePullSecrets[0].Kind, "");
}

}  // namespace
}  // namespace kelvane::collector::corechecks::cluster::orchestrator
