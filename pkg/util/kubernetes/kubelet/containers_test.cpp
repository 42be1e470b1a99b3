#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containers/filter.h"
#include "pkg/util/kubernetes/kubelet/kubeutil_impl.h"

namespace kelvane::kubelet {
namespace {

using namespace std::chrono_literals;

// A provider that knows the containers of `known`, with fixed figures; the
// set `noPIDs` cannot give process IDs, `noStart` no start time.
class FakeProvider final : public containers::ContainerImplementation {
 public:
  std::set<std::string> known, noPIDs, noStart, noMetrics;
  int prefetches = 0;
  util::Error prefetchErr;

  bool ContainerExists(const std::string& id) override { return known.contains(id); }
  std::expected<std::string, util::Error> ContainerIDForPID(int) override { return ""; }
  std::expected<std::vector<containers::NetworkDestination>, util::Error> DetectNetworkDestinations(int) override {
    return {};
  }
  std::expected<std::string, util::Error> GetAgentCID() override { return ""; }
  std::expected<std::shared_ptr<const containers::ContainerLimits>, util::Error> GetContainerLimits(
      const std::string&) override {
    return std::make_shared<const containers::ContainerLimits>(
        containers::ContainerLimits{.CPULimit = 50, .MemLimit = 64});
  }
  std::expected<std::shared_ptr<const containers::ContainerMetrics>, util::Error> GetContainerMetrics(
      const std::string& id) override {
    if (noMetrics.contains(id)) return std::unexpected(util::Error("no metrics"));
    auto m = std::make_shared<containers::ContainerMetrics>();
    m->CPU = std::make_shared<const containers::ContainerCPUStats>(containers::ContainerCPUStats{.User = 7});
    return m;
  }
  std::expected<int64_t, util::Error> GetContainerStartTime(const std::string& id) override {
    if (noStart.contains(id)) return std::unexpected(util::Error("no start"));
    return 1700000000;
  }
  std::expected<std::optional<std::string>, util::Error> GetDefaultGateway() override { return std::nullopt; }
  std::expected<std::vector<std::string>, util::Error> GetDefaultHostIPs() override { return {}; }
  std::expected<containers::ContainerNetStats, util::Error> GetNetworkMetrics(
      const std::string&, const std::map<std::string, std::string>&) override {
    containers::ContainerNetStats s;
    s.Interfaces.push_back(std::make_shared<containers::InterfaceNetStats>(
        containers::InterfaceNetStats{.NetworkName = "eth0", .BytesSent = 3}));
    return s;
  }
  std::expected<int, util::Error> GetNumFileDescriptors(int) override { return 0; }
  std::expected<std::vector<int32_t>, util::Error> GetPIDs(const std::string& id) override {
    if (noPIDs.contains(id)) return std::unexpected(util::Error("no pids"));
    return std::vector<int32_t>{42};
  }
  util::Error Prefetch() override {
    ++prefetches;
    return prefetchErr;
  }
};

const util::Time kStart = util::Time(std::chrono::seconds(1700000000));

ContainerStatus RunningStatus(const std::string& name, const std::string& id, bool ready = true) {
  ContainerStatus s;
  s.Name = name;
  s.ID = id;
  s.Image = "registry.local/" + name + ":1";
  s.Ready = ready;
  s.State.Running = ContainerStateRunning{kStart};
  return s;
}

Pod ListingPod() {
  Pod p;
  p.Metadata.Name = "web-5d6f7-x2k9p";
  p.Metadata.Namespace = "shop";
  p.Status.PodIP = "10.4.0.7";
  p.Status.HostIP = "192.168.1.5";
  p.Spec.Containers = {{.Name = "web", .Ports = {{.ContainerPort = 8080, .HostPort = 80, .Protocol = "TCP"}}},
                       {.Name = "side", .ReadinessProbe = ContainerProbe{30}}};
  return p;
}

TEST(KubeletContainersTest, StatesOfAContainer) {
  const Pod pod = ListingPod();
  struct Case {
    const char* name;
    ContainerStatus status;
    std::string state;  // "" = no record
    int64_t created;
    std::string error;
  };
  ContainerStatus waiting = RunningStatus("web", "containerd://w");
  waiting.State = {.Waiting = ContainerStateWaiting{"ContainerCreating"}};
  ContainerStatus dead = RunningStatus("web", "containerd://d");
  dead.State = {.Terminated = ContainerStateTerminated{137, kStart - 10s, kStart}};
  ContainerStatus exited = dead;
  exited.State.Terminated->ExitCode = 0;
  ContainerStatus unknown = RunningStatus("web", "containerd://u");
  unknown.State = {};
  for (const Case& c : std::vector<Case>{
           {"running", RunningStatus("web", "containerd://r"), "running", 1700000000, ""},
           {"waiting", waiting, "", 0, ""},
           {"dead", dead, "dead", 1699999990, ""},
           {"exited", exited, "exited", 1699999990, ""},
           {"unknown", unknown, "", 0, "container u is in an unknown state, skipping"},
           {"no id", RunningStatus("web", "docker://"), "", 0,
            "Skipping container web from pod web-5d6f7-x2k9p: can't extract an entity ID from container ID docker://"},
       }) {
    auto r = ParseContainerInPod(c.status, pod, kStart);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    if (c.state.empty()) {
      EXPECT_EQ(*r, nullptr) << c.name;
      continue;
    }
    EXPECT_EQ((*r)->State, c.state) << c.name;
    EXPECT_EQ((*r)->Created, c.created) << c.name;
    EXPECT_EQ((*r)->Type, "kubelet");
    EXPECT_EQ((*r)->Name, "web-5d6f7-x2k9p-web");
    EXPECT_EQ((*r)->ID, std::string(ContainerIDPart(c.status.ID)));
    EXPECT_EQ((*r)->EntityID, "container_id://" + (*r)->ID);
    EXPECT_EQ((*r)->Image, "registry.local/web:1");
    if (c.state != "running") {
      EXPECT_TRUE((*r)->AddressList.empty()) << c.name;
    }
  }
}

TEST(KubeletContainersTest, ReadinessFromTheProbe) {
  const Pod pod = ListingPod();
  EXPECT_EQ(ParseContainerReadiness(RunningStatus("side", "x://1", true), pod, kStart), "healthy");
  EXPECT_EQ(ParseContainerReadiness(RunningStatus("side", "x://1", false), pod, kStart + 29s), "starting");
  EXPECT_EQ(ParseContainerReadiness(RunningStatus("side", "x://1", false), pod, kStart + 31s), "unhealthy");
  EXPECT_EQ(ParseContainerReadiness(RunningStatus("web", "x://1", false), pod, kStart), "unknown");   // no probe
  EXPECT_EQ(ParseContainerReadiness(RunningStatus("gone", "x://1", false), pod, kStart), "unknown");  // no spec
}

TEST(KubeletContainersTest, AddressesHostPortFirstAndNoneOnTheHostNetwork) {
  Pod pod = ListingPod();
  auto list = ParseContainerNetworkAddresses(RunningStatus("web", "x://1"), pod);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].IP, "192.168.1.5");
  EXPECT_EQ(list[0].Port, 80);
  EXPECT_EQ(list[1].IP, "10.4.0.7");
  EXPECT_EQ(list[1].Port, 8080);
  EXPECT_EQ(list[1].Protocol, "TCP");
  pod.Spec.HostNetwork = true;
  list = ParseContainerNetworkAddresses(RunningStatus("web", "x://1"), pod);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Port, 80);
  pod.Spec.Containers[0].Ports = {{.ContainerPort = 8080}};
  EXPECT_TRUE(ParseContainerNetworkAddresses(RunningStatus("web", "x://1"), pod).empty());
  pod.Status.PodIP = "not-an-ip";
  pod.Spec.HostNetwork = false;
  EXPECT_TRUE(ParseContainerNetworkAddresses(RunningStatus("web", "x://1"), pod).empty());
}

TEST(KubeletContainersTest, ListingKeepsKnownUnfilteredContainersWithFigures) {
  auto pod = std::make_shared<Pod>(ListingPod());
  ContainerStatus init = RunningStatus("init", "containerd://i0");
  init.State = {.Terminated = ContainerStateTerminated{0, kStart, kStart}};
  pod->Status.AllContainers = {init, RunningStatus("web", "containerd://c1"), RunningStatus("side", "containerd://c2"),
                               RunningStatus("skip", "containerd://c3"), RunningStatus("unknown", "containerd://c4")};
  FakeProvider p;
  p.known = {"i0", "c1", "c2", "c3"};
  p.noPIDs = {"c2"};
  p.noStart = {"i0"};
  auto filter = containers::NewFilter({}, {"name:^skip$"}).filter;
  auto list = ListPodContainers({pod}, filter.get(), p, kStart);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->ID, "i0");  // init containers first
  EXPECT_EQ(list[0]->StartedAt, 0);
  EXPECT_EQ(list[0]->Limits.MemLimit, 0u);  // no start time: no limits either
  const auto& web = *list[1];
  EXPECT_EQ(web.ID, "c1");
  EXPECT_EQ(web.StartedAt, 1700000000);
  EXPECT_EQ(web.Limits.CPULimit, 50);
  ASSERT_TRUE(web.CPU);
  EXPECT_EQ(web.CPU->User, 7);
  EXPECT_EQ(web.Pids, std::vector<int32_t>{42});
  ASSERT_EQ(web.Network.Interfaces.size(), 1u);
  EXPECT_EQ(web.Health, "healthy");
  const auto& side = *list[2];
  EXPECT_TRUE(side.Pids.empty());
  EXPECT_TRUE(side.Network.Interfaces.empty());  // no PIDs: no network figures
  ASSERT_TRUE(side.CPU);

  // Refresh: new figures for given containers, PIDs failing or not.
  for (auto& c : list) c->Pids.clear();
  p.noMetrics = {"c1"};
  for (auto& c : list) GetPodContainerMetrics(p, *c);
  EXPECT_EQ(list[1]->Pids, std::vector<int32_t>{42});  // metrics failing does not stop the PIDs
}

TEST(KubeletContainersTest, KubeUtilListsFromTheCachedPodsAndThePrefetchedProvider) {
  auto provider = std::make_shared<FakeProvider>();
  provider->known = {"c1"};
  containers::Register(provider);
  ASSERT_EQ(&containers::ContainerImpl(), provider.get());
  auto pod = std::make_shared<Pod>(ListingPod());
  pod->Status.AllContainers = {RunningStatus("web", "containerd://c1"), RunningStatus("side", "containerd://c2")};
  cache::SharedCache().Set(
      kPodListCacheKey,
      std::shared_ptr<const std::vector<PodPtr>>(std::make_shared<std::vector<PodPtr>>(std::vector<PodPtr>{pod})),
      std::chrono::seconds(60));
  KubeUtil ku(config::Global());
  auto list = ku.ListContainers(util::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->ID, "c1");
  EXPECT_EQ(provider->prefetches, 1);
  EXPECT_FALSE(ku.UpdateContainerMetrics(*list));
  EXPECT_EQ(provider->prefetches, 2);

  provider->prefetchErr = util::Error("cgroups unreadable");
  auto failed = ku.ListContainers(util::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not fetch container metrics: cgroups unreadable");
  EXPECT_EQ(ku.UpdateContainerMetrics(*list).message(), "could not fetch container metrics: cgroups unreadable");
  cache::SharedCache().Delete(kPodListCacheKey);
}

}  // namespace
}  // namespace kelvane::kubelet

#include <cstdlib>

#include "pkg/util/containers/providers/cgroups/cgroups.h"

namespace kelvane::kubelet {
namespace {

// Against a live engine (the end-to-end tests run it with DOCKER_HOST set):
// KELVANE_TEST_DOCKER=<container ID> of a container started with --cpus 1.5
// and --memory 64m, listed as a pod's container with the real provider.
TEST(LiveEngineTest, PodContainersWithTheProvidersFigures) {
  const char* id = std::getenv("KELVANE_TEST_DOCKER");
  if (id == nullptr) GTEST_SKIP() << "no live engine";
  containers::cgroups::Provider provider(nullptr, platform::sysinfo::RootsFor("/proc"));
  ASSERT_FALSE(provider.Prefetch());
  auto pod = std::make_shared<Pod>(ListingPod());
  pod->Spec.Containers = {{.Name = "limited"}};
  const util::Time now = util::Now();
  ContainerStatus live = RunningStatus("limited", std::string("docker://") + id);
  live.State.Running->StartedAt = now - std::chrono::minutes(1);
  ContainerStatus unknown = RunningStatus("gone", "docker://0123456789ab");
  pod->Status.AllContainers = {unknown, live};
  auto list = ListPodContainers({pod}, nullptr, provider, now);
  ASSERT_EQ(list.size(), 1u);  // the provider does not know the other one
  const containers::Container& c = *list[0];
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.EntityID, std::string("container_id://") + id);
  EXPECT_EQ(c.State, "running");
  EXPECT_EQ(c.Health, "healthy");
  EXPECT_DOUBLE_EQ(c.Limits.CPULimit, 150);
  EXPECT_EQ(c.Limits.MemLimit, 64u << 20);
  EXPECT_GT(c.StartedAt, 1600000000);
  ASSERT_TRUE(c.CPU && c.Memory);
  EXPECT_GT(c.Memory->MemUsageInBytes, 0u);
  EXPECT_FALSE(c.Pids.empty());
}

}  // namespace
}  // namespace kelvane::kubelet
