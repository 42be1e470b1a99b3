#include "pkg/util/kubernetes/orchestrator/k8s.h"

#include <gtest/gtest.h>

#include <optional>

#include <limits>

#include "pkg/orchestrator/orchestrator.h"

namespace kelvane::orchestrator {
namespace {

TEST(Quantity, ParsesExactlyAndRoundsUp) {
  struct Case {
    std::string q;
    bool milli;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"1500m", true, 1500},
      {"1500m", false, 2},
      {"2", true, 2000},
      {"0.5", true, 500},
      {"16Gi", false, 17179869184},
      {"1Gi", false, 1073741824},
      {"1e3", false, 1000},
      {"1E3", false, 1000},
      {"110", false, 110},
      {"100Ki", false, 102400},
      {"1k", false, 1000},
      {"1M", false, 1000000},
      {"0.1m", true, 1},
      {"250m", true, 250},
      {"1.0001", false, 2},
      {"-1.5", false, -1},
      {"100n", true, 1},
      {"0", true, 0},
      {"5e-1", true, 500},
      {"+3", false, 3},
      {"8E", false, 8000000000000000000},
      {"9Ei", false, std::numeric_limits<int64_t>::max()},
      {"", false, std::nullopt},
      {"abc", false, std::nullopt},
      {"1Xi", false, std::nullopt},
      {"1.5.5", false, std::nullopt},
      {"m", false, std::nullopt},
      {"1e", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuantity(c.q, c.milli), c.want) << c.q << " milli=" << c.milli;
  EXPECT_EQ(QuantityValue(Json("junk"), false), 0);
  EXPECT_EQ(QuantityValue(Json(4), true), 4000);
  EXPECT_EQ(QuantityValue(Json(), true), 0);
}

TEST(Times, WholeSecondsAndZero) {
  EXPECT_EQ(UnixSeconds(Json("2023-11-14T22:13:20Z")), 1700000000);
  EXPECT_EQ(UnixSeconds(Json("2023-11-14T22:13:20.900Z")), 1700000000);
  EXPECT_EQ(UnixSeconds(Json("0001-01-01T00:00:00Z")), 0);
  EXPECT_EQ(UnixSeconds(Json()), 0);
  EXPECT_EQ(UnixSeconds(Json("nope")), 0);
}

TEST(Manifest, EscapesAsTheAPIServer) {
  Json o = {{"a", "<b>&c\u2028"}, {"n", 1}};
  EXPECT_EQ(EncodeManifest(o), R"({"a":"\u003cb\u003e\u0026c\u2028","n":1})");
}

TEST(Metadata, Extract) {
  Json md = {{"name", "web"},
             {"namespace", "shop"},
             {"uid", "u-1"},
             {"resourceVersion", "42"},
             {"creationTimestamp", "2023-11-14T22:13:20Z"},
             {"labels", {{"app", "web"}, {"tier", "fe"}}},
             {"finalizers", {"f1"}},
             {"ownerReferences", {{{"name", "rs"}, {"uid", "u-rs"}, {"kind", "ReplicaSet"}}}}};
  auto m = ExtractMetadata(md);
  EXPECT_EQ(m.Name, "web");
  EXPECT_EQ(m.Namespace, "shop");
  EXPECT_EQ(m.Uid, "u-1");
  EXPECT_EQ(m.ResourceVersion, "42");
  EXPECT_EQ(m.CreationTimestamp, 1700000000);
  EXPECT_EQ(m.DeletionTimestamp, 0);
  EXPECT_EQ(m.Labels, (std::vector<std::string>{"app:web", "tier:fe"}));
  EXPECT_TRUE(m.Annotations.empty());
  EXPECT_EQ(m.Finalizers, (std::vector<std::string>{"f1"}));
  ASSERT_EQ(m.OwnerReferences.size(), 1u);
  EXPECT_EQ(m.OwnerReferences[0].Kind, "ReplicaSet");
}

Json PodWith(Json status, Json spec = Json::object(), Json md = Json::object()) {
  return {{"metadata", md}, {"spec", spec}, {"status", status}};
}

TEST(Pods, ComputeStatus) {
  auto running = Json{{"running", Json::object()}};
  struct Case {
    std::string name;
    Json pod;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"phase", PodWith({{"phase", "Running"}}), "Running"},
      {"reason wins", PodWith({{"phase", "Failed"}, {"reason", "Evicted"}}), "Evicted"},
      {"init waiting PodInitializing",
       PodWith({{"phase", "Pending"},
                {"initContainerStatuses", {{{"state", {{"waiting", {{"reason", "PodInitializing"}}}}}}}}},
               {{"initContainers", {Json::object(), Json::object()}}}),
       "Init:0/2"},
      {"init terminated with a signal",
       PodWith({{"initContainerStatuses", {{{"state", {{"terminated", {{"exitCode", 1}, {"signal", 9}}}}}}}}}),
       "Init:Signal:9"},
      {"waiting reason",
       PodWith({{"containerStatuses", {{{"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}}}}}}),
       "CrashLoopBackOff"},
      {"terminated with a signal", PodWith({{"containerStatuses", {{{"state", {{"terminated", {{"signal", 9}}}}}}}}}),
       "Signal:9"},
      {"completed with a running container",
       PodWith({{"phase", "Succeeded"},
                {"containerStatuses",
                 {{{"state", {{"terminated", {{"reason", "Completed"}}}}}}, {{"ready", true}, {"state", running}}}}}),
       "Running"},
      {"node lost", PodWith({{"reason", "NodeLost"}}, Json::object(), {{"deletionTimestamp", "2023-11-14T22:13:20Z"}}),
       "Unknown"},
      {"terminating", PodWith({{"phase", "Running"}}, Json::object(), {{"deletionTimestamp", "2023-11-14T22:13:20Z"}}),
       "Terminating"},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeStatus(c.pod), c.want) << c.name;
}

TEST(Pods, ContainerStatesAndRequirements) {
  Json pod =
      PodWith({{"containerStatuses", {{{"name", "a"}, {"restartCount", 2}, {"state", {{"waiting", Json::object()}}}}}}},
              {{"containers", {{{"name", "a"}, {"resources", {{"requests", {{"cpu", "250m"}}}}}}, {{"name", "b"}}}}});
  auto p = extractPodMessage(pod);
  ASSERT_EQ(p.ContainerStatuses.size(), 1u);
  EXPECT_EQ(p.ContainerStatuses[0].State, "Waiting");
  EXPECT_EQ(p.ContainerStatuses[0].Message, " ");
  EXPECT_EQ(p.RestartCount, 2);
  ASSERT_EQ(p.ResourceRequirements.size(), 1u);
  EXPECT_EQ(p.ResourceRequirements[0].Requests.at("cpu"), 250);
  EXPECT_TRUE(p.ResourceRequirements[0].Limits.empty());
}

TEST(Pods, ProcessPodListChunksSkipsAndScrubs) {
  auto cfg = config::NewDefaultOrchestratorConfig();
  cfg->KubeClusterName = "c";
  cfg->IsScrubbingEnabled = true;
  cfg->ExtraTags = {"x:y"};
  std::vector<ObjectPtr> pods;
  for (int i = 0; i < 250; ++i) {
    pods.push_back(std::make_shared<Json>(Json{
        {"metadata",
         {{"name", "p" + std::to_string(i)},
          {"namespace", "ns"},
          {"uid", "pod-list-uid-" + std::to_string(i)},
          {"resourceVersion", "1"},
          {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", "{\"DB_PASSWORD\":\"s3cr3t\"}"}}}}},
        {"spec", {{"containers", {{{"name", "m"}, {"env", {{{"name", "DB_PASSWORD"}, {"value", "s3cr3t"}}}}}}}}},
        {"status", {{"phase", "Pending"}}}}));
  }
  const Json before = *pods[0];
  auto noTags = [](std::string_view) { return std::expected<std::vector<std::string>, util::Error>(); };
  auto msgs = ProcessPodList(pods, 7, "", "cid", *cfg, noTags);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Pods.size(), 100u);
  EXPECT_EQ(msgs[2].Pods.size(), 50u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.GroupSize, 3);
    EXPECT_EQ(m.GroupId, 7);
    EXPECT_EQ(m.ClusterId, "cid");
    EXPECT_EQ(m.ClusterName, "c");
    EXPECT_EQ(m.Tags, cfg->ExtraTags);
  }
  const auto& yaml = *msgs[0].Pods[0].Yaml;
  EXPECT_EQ(yaml.find("s3cr3t"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("\"kubectl.kubernetes.io/last-applied-configuration\":\"-\""), std::string::npos);
  EXPECT_EQ(msgs[0].Pods[0].Metadata->Annotations,
            (std::vector<std::string>{"kubectl.kubernetes.io/last-applied-configuration:-"}));
  EXPECT_EQ(*pods[0], before);  // the listed object is untouched
  // Unchanged: nothing the second time.
  EXPECT_TRUE(ProcessPodList(pods, 8, "", "cid", *cfg, noTags).empty());
  EXPECT_TRUE(ProcessPodList({}, 9, "", "cid", *cfg, noTags).empty());
}

TEST(Pods, StaticPodHashIsStable) {
  EXPECT_EQ(generateUniqueStaticPodHash("h", "p", "n", "c"), generateUniqueStaticPodHash("h", "p", "n", "c"));
  EXPECT_NE(generateUniqueStaticPodHash("h", "p", "n", "c"), generateUniqueStaticPodHash("h2", "p", "n", "c"));
}

TEST(Pods, StaticPodsGetAHostUniqueUID) {
  auto cfg = config::NewDefaultOrchestratorConfig();
  cfg->KubeClusterName = "c";
  const std::string hashed = generateUniqueStaticPodHash("node-1", "p", "ns", "c");
  struct Case {
    const char* name;
    std::optional<std::string> source;  // the "kubernetes.io/config.source" annotation
    std::string wantUID;
  } cases[] = {
      {"from the API server", "api", "orig-uid"},
      {"from a file", "file", hashed},
      {"from a URL", "http", hashed},
      {"annotation present but empty", "", hashed},
      {"no annotation: not static", std::nullopt, "orig-uid"},
  };
  for (const auto& c : cases) {
    Json ann = Json::object();
    if (c.source) ann["kubernetes.io/config.source"] = *c.source;
    std::vector<ObjectPtr> pods{std::make_shared<Json>(
        Json{{"metadata", {{"name", "p"}, {"namespace", "ns"}, {"uid", "orig-uid"}, {"annotations", ann}}},
             {"status", {{"phase", "Running"}}}})};
    std::vector<std::string> asked;
    auto tagger = [&](std::string_view entity) {
      asked.emplace_back(entity);
      return std::expected<std::vector<std::string>, util::Error>(std::vector<std::string>{});
    };
    auto msgs = ProcessPodList(pods, 1, "node-1", "cid", *cfg, tagger);
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    ASSERT_EQ(msgs[0].Pods.size(), 1u) << c.name;
    EXPECT_EQ(msgs[0].Pods[0].Metadata->Uid, c.wantUID) << c.name;
    EXPECT_EQ(asked, std::vector<std::string>{"kubernetes_pod_uid://" + c.wantUID}) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::orchestrator
