/*
 * Checks the detector's ranking, retrying and dropping with scripted collectors, then the kubelet
 * wrapper against a fake client. The catalog, the feature probes, the detected features and the
 * kubelet getter are all process-wide, so the tests clear or restore what they change. Order
 * matters in both: factories are registered before a Detector is built, and features are detected
 * before Detect is called.
 */
#include "pkg/util/containers/collectors/collectors.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/retry/retry.h"

namespace kelvane::containers::collectors {
namespace {

// Detect runs the given function anew on each call, so a test can change the outcome between two
// GetPreferred calls.
class Fake final : public Collector {
 public:
  explicit Fake(std::function<util::Error()> detect) : detect_(std::move(detect)) {}
  util::Error Detect() override { return detect_(); }
  std::expected<ContainerList, util::Error> List() override { return ContainerList{}; }
  util::Error UpdateMetrics(const ContainerList&) override { return {}; }

 private:
  std::function<util::Error()> detect_;
};

util::Error WillRetry() {
  return util::Error::Make<retry::Error>(util::Error("later"), util::Error(), "x", retry::Status::WillRetry);
}

TEST(DetectorTest, RanksRetriesAndDrops) {
  Catalog().clear();
  CollectorPriority().clear();
  bool kubeReady = false;
  RegisterCollector(
      "docker", [] { return std::make_unique<Fake>([] { return util::Error(); }); }, 0);
  RegisterCollector(
      "cloudfoundry", [] { return std::make_unique<Fake>([] { return util::Error(); }); }, 0);
  // Both lambdas capture kubeReady by reference, so flipping it later reaches the collector the
  // Detector has already built.
  RegisterCollector(
      "kubelet", [&] { return std::make_unique<Fake>([&] { return kubeReady ? util::Error() : WillRetry(); }); }, 1);
  RegisterCollector(
      "ecs_fargate", [] { return std::make_unique<Fake>([] { return util::Error("off"); }); }, 1);
  Detector d("");
  // First pass: "cloudfoundry" and "docker" are detected, "ecs_fargate" is dropped for its plain
  // error, and "kubelet" stays a candidate, which keeps the detector probing.
  auto p = d.GetPreferred();
  ASSERT_TRUE(p.collector);
  EXPECT_EQ(p.name, "cloudfoundry");  // equal priorities: the name that sorts first
  kubeReady = true;
  EXPECT_EQ(d.GetPreferred().name, "kubelet");  // detected later, higher priority
  // No candidate is left by now, so this answer comes from the stored choice without another
  // Detect.
  EXPECT_EQ(d.GetPreferred().name, "kubelet");

  // No factory matches, so there is nothing to wait for and the very first call is already a
  // permanent failure.
  Detector none("nosuch");
  auto n = none.GetPreferred();
  EXPECT_FALSE(n.collector);
  EXPECT_TRUE(n.err == ErrPermaFail());
  EXPECT_EQ(n.err.message(), "permanent failure in detector: No collector available");

  Catalog().clear();
  RegisterCollector(
      "kubelet", [] { return std::make_unique<Fake>([] { return WillRetry(); }); }, 1);
  // The only source asks to be retried: no collector yet, but the error must be the temporary one.
  Detector waiting("");
  EXPECT_TRUE(waiting.GetPreferred().err == ErrNothingYet());
  Catalog().clear();
  CollectorPriority().clear();
}

// Lists one fixed container and counts metric updates, so the test can tell that calls reach this
// very client.
class ListingKubelet final : public kubelet::KubeUtilInterface {
 public:
  int updates = 0;
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return "n"; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
  std::expected<kubelet::ContainerList, util::Error> ListContainers(const util::Context&) override {
    auto c = std::make_shared<Container>();
    c->ID = "c1";
    c->Type = "kubelet";
    return kubelet::ContainerList{c};
  }
  util::Error UpdateContainerMetrics(const kubelet::ContainerList&) override {
    ++updates;
    return {};
  }
};

// Runs feature detection as if only `env` were set, with sockets and files reported absent
// whatever the host has. The detected features outlast the call; the probes do not.
void DetectWithEnv(std::map<std::string, std::string> env) {
  // Called for its return value, the probes in force so far, which are put back at the end.
  config::FeatureProbes probes = config::SetFeatureProbes({});
  config::FeatureProbes mine = probes;
  // Captures env by value, since the probe is stored outside this function's scope.
  mine.getenv = [env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  mine.checkSocket = [](const std::string&, util::Duration) { return std::pair{false, false}; };
  mine.fileExists = [](const std::string&) { return false; };
  config::SetFeatureProbes(mine);
  config::DetectFeatures(config::Global());
  config::SetFeatureProbes(probes);
}

TEST(KubeletCollectorTest, DetectsWithTheFeatureAndListsThroughTheClient) {
  Catalog().clear();
  CollectorPriority().clear();
  RegisterKubeletCollector();
  EXPECT_EQ(CollectorPriority()["kubelet"], 1);

  DetectWithEnv({});
  // The feature check comes first, so this error appears before any client is asked for.
  auto off = Catalog()["kubelet"]();
  EXPECT_EQ(off->Detect().message(), "Kubernetes feature is deactivated");

  DetectWithEnv({{"KUBERNETES", "yes"}});
  auto fake = std::make_shared<ListingKubelet>();
  auto previous = kubelet::SetKubeUtilGetter([] {
    return std::expected<std::shared_ptr<kubelet::KubeUtilInterface>, util::Error>(
        std::unexpected(util::Error("kubelet not reachable")));
  });
  auto down = Catalog()["kubelet"]();
  EXPECT_EQ(down->Detect().message(), "kubelet not reachable");  // passed through unchanged
  // The getter holds its own reference to the fake, while the test keeps one to read the update
  // count.
  kubelet::SetKubeUtilGetter([fake] { return std::shared_ptr<kubelet::KubeUtilInterface>(fake); });
  auto on = Catalog()["kubelet"]();
  ASSERT_FALSE(on->Detect());
  auto list = on->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Type, "kubelet");
  EXPECT_FALSE(on->UpdateMetrics(*list));
  EXPECT_EQ(fake->updates, 1);
  kubelet::SetKubeUtilGetter(std::move(previous));
  // Without this the Kubernetes feature would stay detected for tests that run later in the
  // process.
  config::ResetDetectedFeaturesForTest();
  Catalog().clear();
  CollectorPriority().clear();
}

}  // namespace
}  // namespace kelvane::containers::collectors
