/*
 * Drives the check through `Configure` and `Run` with a fake sender and in-memory listers, so no
 * API server is needed. The fixture swaps the cluster name lookup and clears the global settings
 * afterwards. `Configure` is exercised only up to the cluster name check, since the stubbed name
 * stays empty; the run tests go through `SetForTest` instead and look at the recorded sender
 * calls. A last test reads the election option in its various spellings.
 */
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/collector/check/sender_testutil.h"
#include "pkg/collector/corechecks/cluster/instance_testutil.h"
#include "pkg/collector/corechecks/cluster/orchestrator/orchestrator_impl.h"
#include "pkg/config/keys.h"
#include "pkg/util/kubernetes/clustername/clustername.h"

namespace kelvane::collector::corechecks::cluster::orchestrator {
namespace {

using ::kelvane::orchestrator::Json;

class OrchestratorCheckTest : public aggregator::testutil::AggregatorFixture {
 protected:
  // The cluster name function is process-wide, so the old one is saved here and put back in
  // `TearDown`. The lambda reads `cluster_` through `this` and must not outlive the fixture.
  void SetUp() override {
    AggregatorFixture::SetUp();
    Init();
    savedCluster_ =
        clustername::SetClusterNameImpl([this](const util::Context&, std::string_view) { return cluster_; });
    ::kelvane::config::Global().Set("hostname", std::string("test-host"));
  }
  void TearDown() override {
    clustername::SetClusterNameImpl(savedCluster_);
    // Settings are global too; left in place, an enabled feature would change the outcome of the
    // test that expects it to be off.
    for (const char* k : {"orchestrator_explorer.enabled", "orchestrator_explorer.custom_sensitive_words",
                          "leader_election", "hostname"}) {
      ::kelvane::config::Global().Set(k, cascara::Value());
    }
    AggregatorFixture::TearDown();
  }
  // Registers a fake under the check's ID, which is where `Run` looks its sender up. An error
  // converts to true, so EXPECT_FALSE means the registration worked.
  std::shared_ptr<check::FakeSender> SenderFor(const std::string& id) {
    auto s = std::make_shared<check::FakeSender>();
    EXPECT_FALSE(aggregator::SetSender(s, id));
    return s;
  }

  std::string cluster_;
  clustername::ClusterNameFunc savedCluster_;
};

// Builds a lister over a private store. The counter is static because versions already sent are
// remembered across tests: a repeated UID with version "1" would be dropped as unchanged. The
// resource is `kPods` for any kind, as the key in the `ListerMap`, not the lister, selects the
// processing.
apiserver::Lister ListerOf(const std::vector<Json>& objects) {
  auto store = std::make_shared<apiserver::Store>();
  static int n = 0;
  for (const auto& o : objects) {
    Json obj = o;
    obj["metadata"]["uid"] = "check-test-" + std::to_string(n++);
    obj["metadata"]["resourceVersion"] = "1";
    obj["metadata"]["name"] = obj["metadata"]["uid"];
    store->Put(obj["metadata"]["uid"].get<std::string>(), std::make_shared<const Json>(obj));
  }
  return apiserver::Lister(store, apiserver::kPods);
}

// The errors appear in the order `Configure` checks: first the feature switch, then, once that is
// on, the cluster name.
TEST_F(OrchestratorCheckTest, ConfigureFailsWithTheFeatureOffOrNoClusterName) {
  const integration::Data instance = "collectors: [deployments]\n";
  {
    OrchestratorCheck c;
    SenderFor(check::BuildID("orchestrator", instance, ""));
    EXPECT_EQ(c.Configure(instance, "", "test").message(),
              "orchestrator check is configured but the feature is disabled");
  }
  ::kelvane::config::Global().Set("orchestrator_explorer.enabled", true);
  OrchestratorCheck c;
  EXPECT_EQ(c.Configure(instance, "", "test").message(),
            "orchestrator check is configured but the cluster name is empty");
  // The words a user named are masked by the check as well (they would
  // otherwise be read and never used), lower-cased as the text is.
  ::kelvane::config::Global().Set("orchestrator_explorer.custom_sensitive_words", cascara::StringList{"DB_Pass"});
  OrchestratorCheck w;
  (void)w.Configure(instance, "", "test");
  // This `Configure` still fails on the empty cluster name, but the words are added before that
  // check, so the scrubber already holds one more pattern than the defaults. "DB_Pass" then
  // matches inside "MY_DB_PASS" regardless of case.
  EXPECT_EQ(w.ConfigForTest().Scrubber->LiteralSensitivePatterns.size(), redact::DefaultSensitiveWords().size() + 1);
  EXPECT_TRUE(w.ConfigForTest().Scrubber->ContainsSensitiveWord("MY_DB_PASS"));
  // Whatever the instance says, every 10 seconds.
  OrchestratorCheck d;
  // The ID is built from the instance text, so this instance needs a sender of its own.
  const integration::Data slow = "min_collection_interval: 60\n";
  SenderFor(check::BuildID("orchestrator", slow, ""));
  (void)d.Configure(slow, "", "test");
  EXPECT_EQ(d.Interval(), std::chrono::seconds(10));
}

TEST_F(OrchestratorCheckTest, TheElectionIsRequiredUnlessARunnerSkipsIt) {
  OrchestratorCheck c;
  auto s = SenderFor(c.ID());
  // The skip option alone is not enough: outside a runner the election setting is still required,
  // and the run fails before anything is sent.
  c.SetForTest({}, {}, nullptr, "cid", /*clcRunner=*/false, {.LeaderSkip = true});
  util::Error err = c.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Leader Election not enabled. The fleetward will not run the check.");
  EXPECT_TRUE(s->Orchestrator().empty());
  // The same instance on a runner passes without an election. With no listers the run has nothing
  // to collect and still succeeds.
  c.SetForTest({}, {}, nullptr, "cid", /*clcRunner=*/true, {.LeaderSkip = true});
  EXPECT_FALSE(c.Run());
}

// Four listers lead to five sender calls, since the nodes also produce the cluster message, but
// only four group IDs are used.
TEST_F(OrchestratorCheckTest, OneGroupPerKindNodesAndClusterShareOne) {
  OrchestratorCheck c;
  auto s = SenderFor(c.ID());
  ListerMap listers;
  listers.emplace("deployments", ListerOf({Json::object(), Json::object()}));
  listers.emplace("services", ListerOf({}));  // empty: still a group
  listers.emplace("nodes", ListerOf({{{"status", {{"nodeInfo", {{"kubeletVersion", "v1"}}}}}}}));
  listers.emplace("roles", ListerOf({Json::object()}));
  ClusterSource src;
  src.kubeSystemNamespace = [] { return std::expected<Json, util::Error>(Json{{"metadata", Json::object()}}); };
  src.serverGitVersion = [] { return std::expected<std::string, util::Error>("v1.28.3"); };
  c.SetForTest(std::move(listers), src, nullptr, "check-test-cluster", true, {.LeaderSkip = true});
  // The counter starts at a random value, so the expected IDs are computed from it and not written
  // as constants.
  const int32_t start = c.GroupIDForTest();
  // The group IDs of a run, one above the other, wrapping as the counter does.
  auto after = [start](uint32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(start) + n); };
  ASSERT_FALSE(c.Run());
  auto calls = s->Orchestrator();
  ASSERT_EQ(calls.size(), 5u);
  // Calls follow the order of `RunKinds`, not that of the map: deployments, services, nodes,
  // cluster, roles.
  const std::vector<int> kinds = {0, 3, 4, 5, 12};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].payloadType, kinds[i]);
    EXPECT_EQ(calls[i].clusterID, "check-test-cluster");
  }
  // Finds the group ID whatever the message type; -1 stands for a type not listed here.
  auto group = [](const schema::MessageBody& m) {
    if (auto* d = m.As<process::CollectorDeployment>()) return d->GroupId;
    if (auto* n = m.As<process::CollectorNode>()) return n->GroupId;
    if (auto* cl = m.As<process::CollectorCluster>()) return cl->GroupId;
    if (auto* r = m.As<process::CollectorRole>()) return r->GroupId;
    return -1;
  };
  EXPECT_EQ(group(calls[0].msgs.at(0)), after(1));
  EXPECT_TRUE(calls[1].msgs.empty());  // services took start + 2
  EXPECT_EQ(group(calls[2].msgs.at(0)), after(3));
  EXPECT_EQ(group(calls[3].msgs.at(0)), after(3));
  EXPECT_EQ(group(calls[4].msgs.at(0)), after(4));
  EXPECT_EQ(c.GroupIDForTest(), after(4));
  // A second Cancel does nothing more.
  c.Cancel();
  c.Cancel();
}

// Starting at the maximum minus 1, the three kinds get the maximum, the minimum and the minimum
// plus 1. No node lister is given, so the empty `ClusterSource` is not called.
TEST_F(OrchestratorCheckTest, TheGroupCounterWrapsAtItsLargestValue) {
  OrchestratorCheck c;
  auto s = SenderFor(c.ID());
  ListerMap listers;
  listers.emplace("deployments", ListerOf({Json::object()}));
  listers.emplace("services", ListerOf({Json::object()}));
  listers.emplace("roles", ListerOf({Json::object()}));
  c.SetForTest(std::move(listers), {}, nullptr, "check-test-cluster", true, {.LeaderSkip = true});
  c.SetGroupIDForTest(std::numeric_limits<int32_t>::max() - 1);
  ASSERT_FALSE(c.Run());
  auto calls = s->Orchestrator();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].msgs.at(0).As<process::CollectorDeployment>()->GroupId, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(calls[1].msgs.at(0).As<process::CollectorService>()->GroupId, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(calls[2].msgs.at(0).As<process::CollectorRole>()->GroupId, std::numeric_limits<int32_t>::min() + 1);
  c.Cancel();
}

// "skip_leader_election" in every spelling, read as the other cluster
// checks read it ("True" was refused here alone).
TEST(OrchestratorInstanceTest, LeaderSkipSpellings) {
  // A case with a `want` must parse to that value; one without must be refused with the exact
  // message. The trace names the YAML text of a failing case.
  for (const auto& c : kLeaderSkipSpellings) {
    SCOPED_TRACE(c.yaml);
    const auto inst = ParseInstance(c.yaml);
    if (c.want) {
      ASSERT_TRUE(inst) << inst.error().message();
      EXPECT_EQ(inst->LeaderSkip, *c.want);
    } else {
      ASSERT_FALSE(inst);
      EXPECT_EQ(inst.error().message(), "yaml: cannot read skip_leader_election as a boolean");
    }
  }
}

}  // namespace
}  // namespace kelvane::collector::corechecks::cluster::orchestrator
