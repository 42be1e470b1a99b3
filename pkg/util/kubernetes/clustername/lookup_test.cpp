/*
 * Checks the order of the name sources, the fixing of the first result, the validation rules and
 * the caching of the cluster ID. The tests work on the global configuration, the shared cache and
 * the process environment, while each name lookup under test starts from a new record so that no
 * earlier result can answer for it.
 */
#include "pkg/util/kubernetes/clustername/lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"

namespace kelvane::clustername {
namespace {

// Builds a record with canned sources: the answer "ERR" makes a provider fail, other text is
// returned as it is, and the label source succeeds even when empty.
std::unique_ptr<clusterNameData> Data(std::map<std::string, std::string> answers, std::string label = "") {
  auto d = std::make_unique<clusterNameData>();
  for (auto& [k, v] : answers) {
    // The capture copies the answer, since the map it comes from is gone once Data returns.
    d->providers[k] = [v = v](const util::Context&) -> std::expected<std::string, util::Error> {
      if (v == "ERR") return std::unexpected(util::MakeError("no metadata"));
      return v;
    };
  }
  d->nodeLabel = [label](const util::Context&) -> std::expected<std::string, util::Error> { return label; };
  return d;
}

TEST(ClusterName, Sources) {
  auto& cfg = config::Global();
  // In the second case ec2 comes before gce by key order, so "prod-" is taken and neither the
  // failing gce nor the label "x" is reached.
  struct Case {
    std::string configured;
    std::map<std::string, std::string> providers;
    std::string label, want;
  } cases[] = {
      {"My.Cluster", {}, "", "my.cluster"},
      {"", {{"gce", "ERR"}, {"ec2", "prod-"}}, "x", "prod-"},
      {"", {{"gce", ""}}, "Prod", "prod"},
      {"", {}, "", ""},
  };
  for (const auto& c : cases) {
    cfg.Set("cluster_name", c.configured);
    auto d = Data(c.providers, c.label);
    EXPECT_EQ(getClusterName(util::Background(), *d, "host"), c.want) << c.configured;
    // The record was filled by the first call, so the new setting must not show, not even after an
    // empty result.
    cfg.Set("cluster_name", std::string("other"));
    EXPECT_EQ(getClusterName(util::Background(), *d, "host"), c.want) << "fixed once found";
  }
  cfg.Set("cluster_name", std::string());
}

TEST(ClusterName, Validation) {
  for (const char* ok : {"abc", "a1.b-2"}) EXPECT_TRUE(ValidClusterName(ok)) << ok;
  for (const char* bad : {"a_b", "-ab", "ab-", "a-.b", "a.-b", "Abc"}) EXPECT_FALSE(ValidClusterName(bad)) << bad;
  auto& cfg = config::Global();
  cfg.Set("skip_validate_clustername", false);
  cfg.Set("cluster_name", std::string("bad_name"));
  auto d = Data({}, "fromlabel");
  EXPECT_EQ(getClusterName(util::Background(), *d, "host"), "fromlabel");
  cfg.Set("cluster_name", std::string("abc"));
  // The name "abc" matches the pattern; only the joined length rejects it, as 252 + 1 + 3 makes
  // 256, over the limit of 255.
  auto longHost = Data({}, "");
  EXPECT_EQ(getClusterName(util::Background(), *longHost, std::string(252, 'h')), "");
  cfg.Set("cluster_name", std::string());
}

TEST(ClusterID, FromTheEnvironment) {
  cache::SharedCache().Flush();
  setenv("ZR_ORCHESTRATOR_CLUSTER_ID", "", 1);
  EXPECT_EQ(GetClusterID().error().message(), "Unexpected value for Cluster ID: , ignoring it");
  setenv("ZR_ORCHESTRATOR_CLUSTER_ID", "d801b2b1-4811-11ea-8618-121d4d0938a3", 1);
  EXPECT_EQ(*GetClusterID(), "d801b2b1-4811-11ea-8618-121d4d0938a3");
  unsetenv("ZR_ORCHESTRATOR_CLUSTER_ID");
  EXPECT_EQ(*GetClusterID(), "d801b2b1-4811-11ea-8618-121d4d0938a3");  // cached
  cache::SharedCache().Flush();
}

}  // namespace
}  // namespace kelvane::clustername
