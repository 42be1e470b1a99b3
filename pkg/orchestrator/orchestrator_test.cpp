/*
 * Checks the names, numbers and telemetry tags of the resource kinds, and the hit-or-miss decision
 * of the version cache. The cache tests build their own cache over a fake clock, so lifetimes are
 * stepped through without waiting. The hit and miss counters belong to the whole process and
 * outlive a single test, so the tests read them before and after and compare differences.
 */
#include "pkg/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/clock.h"

namespace kelvane::orchestrator {
namespace {

TEST(NodeType, NamesAndTags) {
  const std::vector<std::pair<NodeType, std::string>> cases = {{K8sDeployment, "Deployment"},
                                                               {K8sPod, "Pod"},
                                                               {K8sReplicaSet, "ReplicaSet"},
                                                               {K8sService, "Service"},
                                                               {K8sNode, "Node"},
                                                               {K8sCluster, "Cluster"},
                                                               {K8sJob, "Job"},
                                                               {K8sCronJob, "CronJob"},
                                                               {K8sDaemonSet, "DaemonSet"},
                                                               {K8sStatefulSet, "StatefulSet"},
                                                               {K8sPersistentVolume, "PersistentVolume"},
                                                               {K8sPersistentVolumeClaim, "PersistentVolumeClaim"},
                                                               {K8sRole, "Role"},
                                                               {K8sRoleBinding, "RoleBinding"},
                                                               {K8sClusterRole, "ClusterRole"},
                                                               {K8sClusterRoleBinding, "ClusterRoleBinding"},
                                                               {K8sServiceAccount, "ServiceAccount"}};
  ASSERT_EQ(cases.size(), 17u);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The position in the table must equal the enum's number, so a kind inserted in the middle or
    // renumbered fails here: K8sCluster has to sit at index 5.
    EXPECT_EQ(static_cast<int>(cases[i].first), static_cast<int>(i));
    EXPECT_EQ(String(cases[i].first), cases[i].second);
    EXPECT_EQ(Orchestrator(cases[i].first), "k8s");
    // The expected tag is derived from the expected name, so "ReplicaSet" must come back as
    // "replicaset", with no separator between the words.
    std::string lower = cases[i].second;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(TelemetryTags(cases[i].first), (std::array<std::string, 2>{"k8s", lower}));
  }
  // -1 and 17 lie just outside the two ends of the valid range 0..16, and 99 lies far beyond it.
  for (int bad : {-1, 17, 99}) {
    EXPECT_EQ(String(static_cast<NodeType>(bad)), "Unknown");
    EXPECT_EQ(Orchestrator(static_cast<NodeType>(bad)), "");
    EXPECT_EQ(TelemetryTags(static_cast<NodeType>(bad)), (std::array<std::string, 2>{"unknown", "unknown"}));
  }
}

// The steps share one cache and one clock, so their order matters. "010" is stored at 2:00; 179
// seconds later it still hits, and 2 seconds after that, 181 seconds from the store, it misses.
// Had the hit renewed the lifetime, that step would have been a hit too. The miss stores the
// version again, which is why the last step hits.
TEST(ResourceVersionCache, SkipsOnlyTheSameVersionWhileTheEntryLives) {
  util::FakeClock clock;
  cache::Cache c(std::chrono::minutes(3), util::Duration{0}, clock);
  // Starting values, since the counters may already hold counts from elsewhere in the process.
  const auto hits0 = CacheHitsForTest(K8sJob), misses0 = CacheMissesForTest(K8sJob);
  struct Step {
    std::string uid, rv;
    util::Duration advance;
    bool skip;
  };
  const std::vector<Step> steps = {
      {"u1", "10", {}, false},                         // first sighting
      {"u1", "10", std::chrono::minutes(2), true},     // same version within 3 min
      {"u1", "010", {}, false},                        // compared byte for byte
      {"u1", "010", std::chrono::seconds(179), true},  // lifetime runs from the last store
      {"u1", "010", std::chrono::seconds(2), false},   // 3 min after the last store: sent again
      {"u2", "010", {}, false},                        // another UID, same version: independent
      {"u1", "010", {}, true},
  };
  int hits = 0, misses = 0;
  for (const auto& s : steps) {
    // The clock moves before the lookup, so a step's advance is the time since the step before it.
    clock.Add(s.advance);
    EXPECT_EQ(SkipKubernetesResource(c, s.uid, s.rv, K8sJob), s.skip) << s.uid << " " << s.rv;
    (s.skip ? hits : misses)++;
  }
  EXPECT_EQ(CacheHitsForTest(K8sJob) - hits0, hits);
  EXPECT_EQ(CacheMissesForTest(K8sJob) - misses0, misses);
}

TEST(ResourceVersionCache, ANonTextEntryIsAMiss) {
  util::FakeClock clock;
  cache::Cache c(std::chrono::minutes(3), util::Duration{0}, clock);
  // An int is stored where the lookup expects text. It must not match "42" although it prints the
  // same; the miss overwrites it with the text, so the second call hits.
  c.Set("u", 42, cache::Cache::kDefaultExpiration);
  EXPECT_FALSE(SkipKubernetesResource(c, "u", "42", K8sRole));
  EXPECT_TRUE(SkipKubernetesResource(c, "u", "42", K8sRole));
}

TEST(ResourceVersionCache, ExpvarMapsListEveryKindAndCount) {
  for (const char* name : {"orchestrator-cache", "orchestrator-sends"}) {
    auto v = expvar::Default().Get(name);
    ASSERT_TRUE(v) << name;
    auto doc = nlohmann::json::parse(v->JSON());
    // All 17 kinds must be listed, including those that have counted nothing yet.
    EXPECT_EQ(doc.size(), 17u) << name;
    for (int i = 0; i < kNodeTypeCount; ++i) EXPECT_TRUE(doc.contains(String(static_cast<NodeType>(i))));
  }
  // The JSON is parsed anew for each reading, because a parsed document is a snapshot and does not
  // follow the counter.
  auto before = nlohmann::json::parse(expvar::Default().Get("orchestrator-cache")->JSON())["Deployment"].get<int>();
  auto sendsBefore =
      nlohmann::json::parse(expvar::Default().Get("orchestrator-sends")->JSON())["Deployment"].get<int>();
  // Unequal counts, 5 hits and 2 misses, show up a swap of the two maps: hits belong in
  // "orchestrator-cache", misses in "orchestrator-sends".
  for (int i = 0; i < 5; ++i) incCacheHit(K8sDeployment);
  for (int i = 0; i < 2; ++i) incCacheMiss(K8sDeployment);
  incCacheHit(static_cast<NodeType>(40));  // logged, nothing counted
  EXPECT_EQ(nlohmann::json::parse(expvar::Default().Get("orchestrator-cache")->JSON())["Deployment"], before + 5);
  EXPECT_EQ(nlohmann::json::parse(expvar::Default().Get("orchestrator-sends")->JSON())["Deployment"], sendsBefore + 2);
  // Only the series name and its labels are looked for, not the value, so counts made by other
  // tests do not matter.
  const std::string text = telemetry::DefaultRegistry().Gather();
  EXPECT_NE(text.find("orchestrator__cache_hits{orchestrator=\"k8s\",resource=\"deployment\"}"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace kelvane::orchestrator
