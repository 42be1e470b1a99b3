/*
 * Checks the two providers against a fake fleetward client whose answers a test switches between
 * success and failure while the provider holds it. One test follows a cluster checks provider
 * through its identity, grace period and failed fetches; the other covers the polling answer and
 * the fetches of the endpoints provider. The steps within a test build on one another, since the
 * heartbeat, the last change and the flushed flag carry over from call to call, so reordering them
 * changes the expected results.
 */
#include "pkg/autodiscovery/providers/clusterchecks.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"

namespace kelvane::providers {
namespace {

// Answers as told; records the status posts.
class FakeFleetward final : public fleetward::FleetwardClientInterface {
 public:
  // Fails status posts and fetches alike while true.
  bool fail = false;
  bool upToDate = true;
  int64_t lastChange = 42;
  std::vector<int64_t> posted;
  std::vector<std::string> asked;

  std::string FleetwardAPIEndpoint() const override { return "https://fw"; }
  std::expected<std::map<std::string, std::vector<std::string>>, util::Error> GetCFAppsMetadataForNode(
      const std::string&) override {
    return {};
  }
  std::expected<fleetward::ConfigResponse, util::Error> GetClusterCheckConfigs(const util::Context&,
                                                                              const std::string& id) override {
    // Noted before the failure, so failed requests are recorded too.
    asked.push_back(id);
    if (fail) return std::unexpected(util::MakeError("fleetward down"));
    fleetward::ConfigResponse r;
    r.LastChange = lastChange;
    integration::Config c;
    c.Name = "uptime";
    c.Instances.push_back("{}");
    r.Configs.push_back(c);
    return r;
  }
  std::expected<fleetward::ConfigResponse, util::Error> GetEndpointsCheckConfigs(const util::Context& ctx,
                                                                                const std::string& node) override {
    // Same answer and same record, so `asked` holds node names for the endpoints provider.
    return GetClusterCheckConfigs(ctx, node);
  }
  std::expected<std::string, util::Error> GetKubernetesClusterID() override { return std::string(); }
  std::expected<std::vector<std::string>, util::Error> GetKubernetesMetadataNames(const std::string&,
                                                                                  const std::string&,
                                                                                  const std::string&) override {
    return {};
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string&) override {
    return {};
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const std::string&) override {
    return {};
  }
  std::expected<fleetward::v1::NamespacesPodsStringsSet, util::Error> GetPodsMetadataForNode(
      const std::string&) override {
    return {};
  }
  std::expected<version::Version, util::Error> GetVersion() override { return version::Version{}; }
  std::expected<fleetward::StatusResponse, util::Error> PostClusterCheckStatus(const util::Context&, const std::string&,
                                                                              const fleetward::NodeStatus& s) override {
    posted.push_back(s.LastChange);
    if (fail) return std::unexpected(util::MakeError("fleetward down"));
    return fleetward::StatusResponse{upToDate};
  }
  version::Version Version() const override { return version::Version{1, 3}; }
};

TEST(ClusterChecksProvider, IdentifierGraceAndFlush) {
  // The configuration is global, and a provider reads it in its constructor: set the values before
  // creating one.
  auto& cfg = config::Global();
  cfg.Set("clc_runner_id", std::string("runner-7"));
  cfg.Set("cloud_foundry", true);
  config::ConfigurationProviders p;
  ClusterChecksConfigProvider none(p);
  EXPECT_EQ(none.identifier(), "runner-7");  // even with cloud_foundry
  EXPECT_EQ(none.graceDuration(), std::chrono::seconds(60));
  // With neither a runner id nor cloud_foundry, the identifier falls back to the host name, which
  // is not checked here.
  cfg.Set("cloud_foundry", false);
  cfg.Set("clc_runner_id", std::string());
  p.GraceTimeSeconds = 30;
  ClusterChecksConfigProvider prov(p);
  EXPECT_EQ(prov.graceDuration(), std::chrono::seconds(30));

  auto fw = std::make_shared<FakeFleetward>();
  // The lambda shares the fake, so flipping fw->fail below reaches the client the provider has
  // already stored.
  prov.getClient = [fw]() -> std::expected<std::shared_ptr<fleetward::FleetwardClientInterface>, util::Error> {
    return fw;
  };
  // Before any answer: a failure is an error (no grace yet).
  fw->fail = true;
  EXPECT_FALSE(prov.IsUpToDate(util::Background()).has_value());
  fw->fail = false;
  // This first answer starts the grace period.
  EXPECT_TRUE(*prov.IsUpToDate(util::Background()));
  auto got = prov.Collect(util::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(*prov.IsUpToDate(util::Background()));
  // Posted so far: 0 and 0 before the fetch, then 42 after it.
  EXPECT_EQ(fw->posted.back(), 42);  // the last change received

  // Within the grace period after an answer, failures count as up to date.
  fw->fail = true;
  // The last answer is only moments old, against 30 s of grace.
  auto within = prov.IsUpToDate(util::Background());
  ASSERT_TRUE(within.has_value());
  EXPECT_TRUE(*within);
  // The first failed fetch flushes (an empty set), the next one errs.
  auto first = prov.Collect(util::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  EXPECT_FALSE(prov.Collect(util::Background()).has_value());
  // The fetches from the first failure on go failed, failed, answered, failed, and give an empty
  // set, an error, one configuration and an empty set.
  fw->fail = false;
  EXPECT_EQ(prov.Collect(util::Background())->size(), 1u);
  fw->fail = true;
  EXPECT_TRUE(prov.Collect(util::Background())->empty());  // a success in between: flushed again
}

TEST(EndpointsChecksProvider, NeverUpToDateAndTheFlushRule) {
  auto fw = std::make_shared<FakeFleetward>();
  // The client is handed in, so getClient is not called.
  EndpointsChecksConfigProvider prov("node-a", fw);
  // False even before any fetch, and without asking fleetward.
  EXPECT_FALSE(*prov.IsUpToDate(util::Background()));
  EXPECT_EQ(prov.Collect(util::Background())->size(), 1u);
  EXPECT_EQ(fw->asked.back(), "node-a");
  fw->fail = true;
  EXPECT_TRUE(prov.Collect(util::Background())->empty());
  EXPECT_FALSE(prov.Collect(util::Background()).has_value());
  EXPECT_EQ(prov.String(), "endpoints-checks");
}

}  // namespace
}  // namespace kelvane::providers
