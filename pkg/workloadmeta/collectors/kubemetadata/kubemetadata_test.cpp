/*
 * Checks the events that Collector::parsePods returns, with the collector's fields filled by hand
 * and Start not called. The first test leaves fleetward off and supplies the two lookup functions;
 * the second sets a fake client whose version decides between one bulk call per listing and one
 * call per pod. Test and collector share the fake through a shared_ptr, so the test can change the
 * version between listings and read the call counters afterwards.
 */
#include "pkg/workloadmeta/collectors/kubemetadata/kubemetadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvane::workloadmeta::collectors::kubemetadata {
namespace {

using ::testing::ElementsAre;

// The phase is "Running" even with `ready` false: an unready pod differs from a ready one only by
// the missing "Ready" condition. The namespace and node are fixed, and the fakes below answer for
// the same "shop" and "node-a".
kubelet::PodPtr Pod(const std::string& name, const std::string& uid, bool ready = true, bool hostNetwork = false) {
  auto p = std::make_shared<kubelet::Pod>();
  p->Metadata.Name = name;
  p->Metadata.Namespace = "shop";
  p->Metadata.UID = uid;
  p->Spec.NodeName = "node-a";
  p->Spec.HostNetwork = hostNetwork;
  p->Status.Phase = "Running";
  if (ready) p->Status.Conditions.push_back({"Ready", "True"});
  return p;
}

// Counts the bulk and the per-pod metadata calls apart, so a test can tell which route parsePods
// took. Both version getters return `v`, which a test may change between two listings.
class FakeFleetward final : public fleetward::FleetwardClientInterface {
 public:
  version::Version v{1, 3};
  int bulk = 0, perPod = 0;
  std::string FleetwardAPIEndpoint() const override { return ""; }
  std::expected<std::map<std::string, std::vector<std::string>>, util::Error> GetCFAppsMetadataForNode(
      const std::string&) override {
    return {};
  }
  std::expected<fleetward::ConfigResponse, util::Error> GetClusterCheckConfigs(const util::Context&,
                                                                              const std::string&) override {
    return {};
  }
  std::expected<fleetward::ConfigResponse, util::Error> GetEndpointsCheckConfigs(const util::Context&,
                                                                                const std::string&) override {
    return {};
  }
  std::expected<std::string, util::Error> GetKubernetesClusterID() override { return std::string(); }
  std::expected<std::vector<std::string>, util::Error> GetKubernetesMetadataNames(const std::string&,
                                                                                  const std::string&,
                                                                                  const std::string&) override {
    ++perPod;
    return std::vector<std::string>{"kube_service:front"};
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetNamespaceLabels(const std::string&) override {
    return std::map<std::string, std::string>{{"team", "checkout"}};
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetNodeLabels(const std::string&) override {
    return {};
  }
  std::expected<fleetward::v1::NamespacesPodsStringsSet, util::Error> GetPodsMetadataForNode(
      const std::string&) override {
    ++bulk;
    fleetward::v1::NamespacesPodsStringsSet s;
    // Only "web" has an entry, so a second pod in the listing shows what happens to one the bulk
    // answer leaves out. The names are out of order because the test checks that they come back
    // sorted.
    s.Set("shop", "web", {"web-svc", "a-svc"});
    return s;
  }
  std::expected<version::Version, util::Error> GetVersion() override { return v; }
  std::expected<fleetward::StatusResponse, util::Error> PostClusterCheckStatus(const util::Context&,
                                                                              const std::string&,
                                                                              const fleetward::NodeStatus&) override {
    return {};
  }
  version::Version Version() const override { return v; }
};

class FakeKubeUtil final : public kubelet::KubeUtilInterface {
 public:
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return std::string("node-a"); }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
};

// For events that carry a KubernetesPod only: with another entity type the cast gives null, and
// the dereference is undefined.
std::vector<std::string> Services(const CollectorEvent& ev) {
  return std::dynamic_pointer_cast<const KubernetesPod>(ev.Entity)->KubeServices;
}

TEST(KubeMetadata, APIServerLookupsAndSkippedPods) {
  Collector c;
  // The tracker reports nothing until five minutes after its construction, so no expired pod can
  // add an event to the counts below.
  c.expire = std::make_unique<Expire>(std::chrono::minutes(5));
  c.collectNamespaceLabels = true;
  c.metadataLookup = [](const std::string& node, const std::string&, const std::string& pod)
      -> std::expected<std::vector<std::string>, util::Error> {
    EXPECT_EQ(node, "node-a");
    if (pod == "broken") return std::unexpected(util::MakeError("no cache"));
    // One string for each shape: "kube_service:web-svc" yields the part after the colon, "plain"
    // has no colon and is kept whole, and "a:b:c" has one colon too many.
    return std::vector<std::string>{"kube_service:web-svc", "plain", "a:b:c"};
  };
  c.namespaceLookup = [](const std::string&) -> std::expected<std::map<std::string, std::string>, util::Error> {
    return std::map<std::string, std::string>{{"team", "checkout"}};
  };
  auto events = c.parsePods(util::Background(), {Pod("web", "u1"), Pod("unready", "u2", false),
                                                 Pod("hostnet", "u3", true, true), Pod("nouid", ""),
                                                 Pod("broken", "u5")});
  ASSERT_TRUE(events.has_value());
  // Of five pods, "web" and "broken" remain; the unready one, the one on the host network and the
  // one without a UID give no event. This must be an ASSERT, since the lines below index both
  // elements.
  ASSERT_EQ(events->size(), 2u);
  const auto& web = (*events)[0];
  EXPECT_EQ(web.Source, "kube_metadata");
  EXPECT_THAT(Services(web), ElementsAre("web-svc", "plain"));  // three parts: dropped
  auto pod = std::dynamic_pointer_cast<const KubernetesPod>(web.Entity);
  EXPECT_EQ(pod->ID, "u1");
  EXPECT_EQ(pod->NamespaceLabels.at("team"), "checkout");
  EXPECT_TRUE(Services((*events)[1]).empty());  // a failed lookup: the pod still goes
}

TEST(KubeMetadata, FleetwardBulkFromVersion13PerPodBefore) {
  auto fw = std::make_shared<FakeFleetward>();
  Collector c;
  c.expire = std::make_unique<Expire>(std::chrono::minutes(5));
  c.kubeUtil = std::make_shared<FakeKubeUtil>();
  c.fleetwardClient = fw;
  c.fleetwardEnabled = true;
  auto events = c.parsePods(util::Background(), {Pod("web", "u1"), Pod("db", "u2")});
  ASSERT_TRUE(events.has_value());
  // One bulk call serves both pods of the listing.
  EXPECT_EQ(fw->bulk, 1);
  EXPECT_EQ(fw->perPod, 0);
  EXPECT_THAT(Services((*events)[0]), ElementsAre("a-svc", "web-svc"));  // sorted
  // "db" is missing from the bulk answer: it still gets its event, without services, and the zero
  // `perPod` above shows that it is not looked up singly.
  EXPECT_TRUE(Services((*events)[1]).empty());
  // collectNamespaceLabels keeps its default of false here, so the labels the fake would give do
  // not reach the pod.
  EXPECT_TRUE(std::dynamic_pointer_cast<const KubernetesPod>((*events)[0].Entity)->NamespaceLabels.empty());

  // The counters carry on from the first listing: `bulk` staying at 1 means no new bulk call, and
  // `perPod` reaching 2 means one call for each of the two pods.
  fw->v = version::Version{1, 2};
  events = c.parsePods(util::Background(), {Pod("web", "u1"), Pod("db", "u2")});
  EXPECT_EQ(fw->bulk, 1);
  EXPECT_EQ(fw->perPod, 2);
  EXPECT_THAT(Services((*events)[0]), ElementsAre("front"));

  // fleetwardEnabled is still true and the client still set, so the version alone decides this
  // result.
  fw->v = version::Version{};  // "0.0.0": no fleetward
  EXPECT_FALSE(c.isFleetwardEnabled());
}

}  // namespace
}  // namespace kelvane::workloadmeta::collectors::kubemetadata
