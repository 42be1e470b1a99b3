#include "pkg/workloadmeta/collectors/kubelet/kubelet.h"

#include <gtest/gtest.h>

namespace kelvane::workloadmeta::collectors::kubelet {
namespace {

using namespace std::chrono_literals;

kl::ContainerStatus Status(std::string name, std::string id, std::string image = "nginx:1.25") {
  kl::ContainerStatus s;
  s.Name = std::move(name);
  s.ID = std::move(id);
  s.Image = std::move(image);
  s.ImageID = "sha256:ab";
  s.State.Running = kl::ContainerStateRunning{};
  return s;
}

kl::PodPtr WebPod() {
  auto p = std::make_shared<kl::Pod>();
  p->Metadata = {.Name = "web-5d6f7-x2k9p",
                 .UID = "u1",
                 .Namespace = "shop",
                 .Labels = {{"app", "web"}},
                 .Owners = {{"ReplicaSet", "web-5d6f7", "rs1"}}};
  p->Spec.InitContainers = {{.Name = "init", .Image = "busybox:1"}};
  p->Spec.Containers = {{.Name = "web",
                         .Image = "registry.local/team/web:1.2",
                         .Ports = {{.ContainerPort = 8080, .HostPort = 80, .Name = "http", .Protocol = "TCP"}},
                         .Env = {{"A", "1"}, {"B", "$(A)-x"}}}};
  p->Status.Phase = "Running";
  p->Status.PodIP = "10.4.0.7";
  p->Status.Conditions = {{"Ready", "True"}};
  auto init = Status("init", "containerd://i1", "busybox:1");
  init.State.Running.reset();
  init.State.Terminated = kl::ContainerStateTerminated{};
  p->Status.InitContainers = {init};
  p->Status.Containers = {Status("web", "containerd://c1", "registry.local/team/web:1.2"), Status("pending", "")};
  p->Status.AllContainers = {init, p->Status.Containers[0], p->Status.Containers[1]};
  return p;
}

TEST(KubeletCollectorTest, PodEventsComeAfterTheirContainers) {
  auto events = parsePods({WebPod()});
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Type, EventTypeSet);
    EXPECT_EQ(e.Source, "kubelet");
  }
  const auto* init = dynamic_cast<const Container*>(events[0].Entity.get());
  const auto* web = dynamic_cast<const Container*>(events[1].Entity.get());
  const auto* pod = dynamic_cast<const KubernetesPod*>(events[2].Entity.get());
  ASSERT_TRUE(init && web && pod);
  EXPECT_EQ(init->ID, "i1");
  EXPECT_FALSE(init->State.Running);
  EXPECT_EQ(web->ID, "c1");
  EXPECT_EQ(web->Runtime, "containerd");
  EXPECT_EQ(web->Name, "web");
  EXPECT_EQ(web->Image.ShortName, "web");
  EXPECT_EQ(web->Image.ID, "sha256:ab");
  EXPECT_EQ(web->EnvVars, (StringMap{{"A", "1"}, {"B", "1-x"}}));
  ASSERT_EQ(web->Ports.size(), 1u);
  EXPECT_EQ(web->Ports[0].Port, 8080);
  EXPECT_TRUE(web->State.Running);
  EXPECT_EQ(pod->ID, "u1");
  EXPECT_EQ(pod->Namespace, "shop");
  EXPECT_TRUE(pod->Ready);
  EXPECT_EQ(pod->IP, "10.4.0.7");
  ASSERT_EQ(pod->Owners.size(), 1u);
  EXPECT_EQ(pod->Owners[0].Name, "web-5d6f7");
  ASSERT_EQ(pod->Containers.size(), 2u);  // the pending one is not created yet
  EXPECT_EQ(pod->Containers[1].Image.RawName, "registry.local/team/web:1.2");
}

TEST(KubeletCollectorTest, PodsWithoutUIDAndIDsWithoutRuntime) {
  auto p = std::make_shared<kl::Pod>(*WebPod());
  p->Metadata.UID.clear();
  EXPECT_TRUE(parsePods({p}).empty());
  auto q = std::make_shared<kl::Pod>(*WebPod());
  q->Status.AllContainers = {Status("web", "c1")};
  auto events = parsePods({q});
  ASSERT_EQ(events.size(), 2u);
  const auto* c = dynamic_cast<const Container*>(events[0].Entity.get());
  EXPECT_EQ(c->ID, "");
  EXPECT_EQ(c->Runtime, "");
}

TEST(KubeletCollectorTest, EnvironmentExpansion) {
  struct Case {
    std::vector<kl::EnvVar> env;
    StringMap want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"A", "1"}, {"B", "$(A)-x"}}, {{"A", "1"}, {"B", "1-x"}}},
           {{{"B", "$(A)-x"}, {"A", "1"}}, {{"A", "1"}, {"B", "$(A)-x"}}},
           {{{"A", "1"}, {"B", "$$(A)"}}, {{"A", "1"}, {"B", "$(A)"}}},
           {{{"B", "$(C)"}}, {{"B", "$(C)"}}},
           {{{"A", "1"}, {"A", "2"}, {"E", ""}}, {{"A", "2"}, {"E", ""}}},
       }) {
    EXPECT_EQ(extractEnvFromSpec(c.env), c.want);
  }
}

TEST(KubeletCollectorTest, ExpiredEntities) {
  auto events = parseExpires({"kubernetes_pod://u1", "containerd://c1", "docker://d1"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Entity->GetID(), (EntityID{"kubernetes_pod", "u1"}));
  EXPECT_EQ(events[1].Entity->GetID(), (EntityID{"container", "c1"}));
  EXPECT_EQ(events[2].Entity->GetID(), (EntityID{"container", "d1"}));
  for (const auto& e : events) EXPECT_EQ(e.Type, EventTypeUnset);
}

class ListKubelet final : public kl::KubeUtilInterface {
 public:
  std::vector<kl::PodPtr> pods;
  std::expected<std::vector<kl::PodPtr>, util::Error> GetLocalPodList(const util::Context&) override { return pods; }
  std::expected<std::string, util::Error> GetNodename(const util::Context&) override { return ""; }
  std::expected<bool, util::Error> IsAgentHostNetwork(const util::Context&) override { return false; }
};

class RecordingStore final : public Store {
 public:
  std::vector<std::vector<CollectorEvent>> batches;
  WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<Container>, util::Error> GetContainer(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<ECSTask>, util::Error> GetECSTask(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPod(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPodForContainer(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::vector<std::shared_ptr<Container>>, util::Error> ListContainers() override { return {}; }
  void Notify(std::vector<CollectorEvent> events) override {
    if (!events.empty()) batches.push_back(std::move(events));
  }
  void Start(const util::Context&) override {}
  void Stop() override {}
  Subscription Subscribe(const std::string&, std::optional<Filter>) override { return nullptr; }
  void Unsubscribe(const Subscription&) override {}
};

TEST(KubeletCollectorTest, ExpiryPassesAtLeast15SecondsApart) {
  util::FakeClock clock;
  auto ku = std::make_shared<ListKubelet>();
  ku->pods = {WebPod()};
  RecordingStore store;
  Collector c(clock);
  c.SetWatcherForTest(std::make_unique<kl::PodWatcher>(ku, 15s, clock), store);
  ASSERT_FALSE(c.Pull(util::Background()));
  ASSERT_EQ(store.batches.size(), 1u);
  EXPECT_EQ(store.batches[0].size(), 3u);
  ku->pods.clear();
  clock.Add(14s);
  ASSERT_FALSE(c.Pull(util::Background()));
  EXPECT_EQ(store.batches.size(), 1u);  // nothing changed, no expiry pass yet
  clock.Add(2s);                        // 16 s after the start and after the pod was seen
  ASSERT_FALSE(c.Pull(util::Background()));
  ASSERT_EQ(store.batches.size(), 2u);
  EXPECT_EQ(store.batches[1].size(), 3u);
  for (const auto& e : store.batches[1]) EXPECT_EQ(e.Type, EventTypeUnset);
}

}  // namespace
}  // namespace kelvane::workloadmeta::collectors::kubelet
