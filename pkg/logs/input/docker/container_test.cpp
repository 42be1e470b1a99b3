/*
 * Checks how containers are matched to sources, and which IDs may become part of a path. Make and
 * Source build both sides in memory. The feature probes and the kubelet getter are shared by the
 * whole process, so the test that changes them goes through DetectFeatures and a fake kubelet and
 * puts the earlier state back.
 */
#include "pkg/logs/input/docker/container.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/logs/input/docker/launcher.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"

namespace kelvane::logs::input::docker {
namespace {

Container Make(const std::string& image, std::map<std::string, std::string> labels = {},
               const std::string& name = "/web-1", const std::string& id = "c1") {
  ::kelvane::docker::ContainerJSON j;
  j.ID = id;
  j.Name = name;
  j.Config.Image = image;
  j.Config.Labels = std::move(labels);
  return Container(std::move(j), std::make_shared<service::Service>("docker", id, 1));
}

std::shared_ptr<config::LogSource> Source(std::string image, std::string label = "", std::string name = "",
                                          std::string id = "") {
  auto c = std::make_shared<config::LogsConfig>();
  c->Type = "docker";
  c->Image = std::move(image);
  c->Label = std::move(label);
  c->Name = std::move(name);
  c->Identifier = std::move(id);
  return config::NewLogSource("s", c);
}

TEST(ContainerMatch, Images) {
  struct Case {
    std::string want, image;
    bool match;
  };
  // "redis-cluster" does not end in "redis" at all, while "myredis" does but leaves "my" in front.
  // A wanted "redis:6" keeps the container's tag in the comparison, so an image without a tag
  // fails.
  const Case cases[] = {
      {"redis", "redis", true},
      {"redis", "redis:6", true},
      {"redis", "library/redis:6", true},
      {"redis", "docker.io/library/redis@sha256:0123", true},
      {"redis", "myredis", false},
      {"redis", "redis-cluster", false},
      {"redis:6", "redis:6", true},
      {"redis:6", "repo/redis:6", true},
      {"redis:6", "redis:7", false},
      {"redis:6", "redis", false},
      {"redis", "localhost:5000/redis", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Make(c.image).isImageMatch(c.want), c.match) << c.want << " vs " << c.image;
}

TEST(ContainerMatch, LabelsAndNames) {
  auto c = Make("redis", {{"env", "prod"}, {"team", "x"}});
  EXPECT_TRUE(c.isLabelMatch("env:prod"));
  EXPECT_TRUE(c.isLabelMatch("env=prod"));
  EXPECT_TRUE(c.isLabelMatch("other, team"));
  EXPECT_FALSE(c.isLabelMatch("env:dev"));
  EXPECT_FALSE(c.isLabelMatch(""));
  EXPECT_TRUE(c.isNameMatch("^/web"));
  EXPECT_FALSE(Make("redis", {}, "/api").isNameMatch("^/web"));
  // An unclosed group is no valid pattern, and an invalid pattern matches no container.
  EXPECT_FALSE(c.isNameMatch("("));
}

TEST(ContainerMatch, FindSourcePrefersScoreThenOrderThenIdentifier) {
  auto c = Make("redis", {{"env", "prod"}});
  auto imageOnly = Source("redis");
  auto imageAndLabel = Source("redis", "env:prod");
  EXPECT_EQ(c.FindSource({imageOnly, imageAndLabel}), imageAndLabel);
  auto again = Source("redis");
  // Equal scores: the first in the list stays.
  EXPECT_EQ(c.FindSource({imageOnly, again}), imageOnly);
  auto byID = Source("", "", "", "c1");
  // The source comes second in the list, yet its ID ends the search at once.
  EXPECT_EQ(c.FindSource({imageAndLabel, byID}), byID);
  EXPECT_EQ(c.FindSource({Source("nginx")}), nullptr);
}

TEST(ContainerMatch, OwnLogsDeclarationNeedsItsOwnSource) {
  auto c = Make("redis", {{"com.kelvane.ad.logs", "[{}]"}});
  // The image fits, but the empty Identifier differs from "c1".
  EXPECT_FALSE(c.IsMatch(*Source("redis")));
  EXPECT_TRUE(c.IsMatch(*Source("", "", "", "c1")));
}

TEST(ContainerID, OnlyFullIDsGoIntoPaths) {
  EXPECT_TRUE(IsFullContainerID(std::string(64, 'a')));
  EXPECT_FALSE(IsFullContainerID(std::string(64, 'A')));
  EXPECT_FALSE(IsFullContainerID(std::string(63, 'a')));
  // 22 characters plus 42 make 64, so the length check passes and the '.' is what gets it refused.
  EXPECT_FALSE(IsFullContainerID("../../../../etc/shadow" + std::string(42, 'a')));
}

// A kubelet that knows one pod, or fails.
class OnePodKubelet final : public ::kelvane::kubelet::KubeUtilInterface {
 public:
  ::kelvane::kubelet::PodPtr pod;
  // Counts the lookups, to prove that none is made without the Kubernetes feature.
  int asked = 0;
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return "n"; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
  std::expected<::kelvane::kubelet::PodPtr, util::Error> GetPodForEntityID(const util::Context&,
                                                                           std::string_view) override {
    ++asked;
    if (!pod) return std::unexpected(util::Error("container not found"));
    return pod;
  }
};

// Runs the real detection over fake probes. The first call serves to get hold of the current
// probes, which are put in again at the end, while the detected features stay until the next
// detection.
void DetectFeatures(bool kubernetes) {
  ::kelvane::config::FeatureProbes probes = ::kelvane::config::SetFeatureProbes({});
  ::kelvane::config::FeatureProbes mine = probes;
  mine.getenv = [kubernetes](const std::string& n) -> std::optional<std::string> {
    if (kubernetes && n == "KUBERNETES") return "yes";
    return std::nullopt;
  };
  mine.checkSocket = [](const std::string&, util::Duration) { return std::pair{false, false}; };
  mine.fileExists = [](const std::string&) { return false; };
  ::kelvane::config::SetFeatureProbes(mine);
  ::kelvane::config::DetectFeatures(::kelvane::config::Global());
  ::kelvane::config::SetFeatureProbes(probes);
}

// Matching asks for the detected features: every test of this binary
// starts on a host detected without any.
class NoFeatures final : public ::testing::Environment {
 public:
  void SetUp() override { DetectFeatures(false); }
};
// Registered while statics are initialised, before the tests run; GoogleTest owns and deletes the
// object.
const auto* const kNoFeatures = ::testing::AddGlobalTestEnvironment(new NoFeatures);

TEST(ContainerMatch, PodAnnotationDeclaresTheLogs) {
  struct Case {
    std::string name;
    bool kubernetes;
    std::map<std::string, std::string> labels, annotations;
    std::string statusName, statusID;
    // want is what ContainsADIdentifier must answer; a source without an identifier must match
    // exactly when it is false.
    bool podFound, want;
  };
  const Case cases[] = {
      {"label", false, {{"com.kelvane.ad.logs", "[]"}}, {}, "", "", false, true},
      {"annotation", true, {}, {{"ad.kelvane.com/web.logs", "[]"}}, "web", "docker://c1", true, true},
      {"no Kubernetes feature", false, {}, {{"ad.kelvane.com/web.logs", "[]"}}, "web", "docker://c1", true, false},
      {"another container's", true, {}, {{"ad.kelvane.com/db.logs", "[]"}}, "web", "docker://c1", true, false},
      {"checks only", true, {}, {{"ad.kelvane.com/web.check_names", "[]"}}, "web", "docker://c1", true, false},
      {"another runtime's ID", true, {}, {{"ad.kelvane.com/web.logs", "[]"}}, "web", "containerd://c1", true, false},
      {"no pod", true, {}, {}, "", "", false, false},
  };
  for (const auto& c : cases) {
    DetectFeatures(c.kubernetes);
    auto fake = std::make_shared<OnePodKubelet>();
    if (c.podFound) {
      auto pod = std::make_shared<::kelvane::kubelet::Pod>();
      pod->Metadata.Annotations = c.annotations;
      ::kelvane::kubelet::ContainerStatus st;
      st.Name = c.statusName;
      st.ID = c.statusID;
      pod->Status.AllContainers.push_back(st);
      fake->pod = pod;
    }
    // The previous getter goes back at the end of each round; otherwise later code would keep
    // getting this round's fake.
    auto previous = ::kelvane::kubelet::SetKubeUtilGetter(
        [fake] { return std::shared_ptr<::kelvane::kubelet::KubeUtilInterface>(fake); });
    Container ct = Make("kelbusy", c.labels);
    EXPECT_EQ(ct.ContainsADIdentifier(), c.want) << c.name;
    // A container that declares its logs is matched only by a source made for it.
    EXPECT_EQ(ct.IsMatch(*Source("kelbusy")), !c.want) << c.name;
    // With the ID given, the source is accepted in each row, whether or not the container declares
    // its logs.
    EXPECT_TRUE(ct.IsMatch(*Source("kelbusy", "", "", "c1"))) << c.name;
    if (!c.kubernetes) {
      EXPECT_EQ(fake->asked, 0) << c.name;
    }
    ::kelvane::kubelet::SetKubeUtilGetter(std::move(previous));
  }
  // Later tests expect the host without features that NoFeatures set up.
  DetectFeatures(false);
}

}  // namespace
}  // namespace kelvane::logs::input::docker
