/*
 * Exercises processPod and the listener factory against an in-memory store. Most tests build the
 * same two-container pod, put some or all of its containers in the store, and check the services
 * that come out. They cover identifiers and ports, annotations, stopped containers and filters.
 * The last test goes through the process-wide configuration instead of passing filters in.
 */
#include "pkg/autodiscovery/listeners/kubelet.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/containers/filter.h"

namespace kelvane::listeners {
namespace {

namespace wm = workloadmeta;

// Only GetContainer has behaviour, because processPod calls nothing else on the store. Tests fill
// the map directly, and leaving an id out plays a container the store has not learned.
class MapStore final : public wm::Store {
 public:
  std::map<std::string, std::shared_ptr<wm::Container>> containers;
  wm::WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<wm::Container>, util::Error> GetContainer(std::string_view id) override {
    auto it = containers.find(std::string(id));
    if (it == containers.end()) return std::unexpected(util::Error("not found"));
    return it->second;
  }
  std::expected<std::shared_ptr<wm::ECSTask>, util::Error> GetECSTask(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<wm::KubernetesPod>, util::Error> GetKubernetesPod(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<wm::KubernetesPod>, util::Error> GetKubernetesPodForContainer(
      std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::vector<std::shared_ptr<wm::Container>>, util::Error> ListContainers() override { return {}; }
  void Notify(std::vector<wm::CollectorEvent>) override {}
  void Start(const util::Context&) override {}
  void Stop() override {}
  wm::Subscription Subscribe(const std::string&, std::optional<wm::Filter>) override { return nullptr; }
  void Unsubscribe(const wm::Subscription&) override {}
};

std::shared_ptr<wm::Container> Running(const std::string& id, std::vector<int64_t> ports) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = "container";
  c->ID = id;
  c->Runtime = "containerd";
  c->State.Running = true;
  for (auto p : ports) c->Ports.push_back({.Name = "p" + std::to_string(p), .Port = p});
  return c;
}

// Ready is false on purpose: it lets a test tell the container services, which copy it, from the
// pod service, which does not.
wm::KubernetesPod Pod(std::map<std::string, std::string> annotations = {}) {
  wm::KubernetesPod p;
  p.Kind = "kubernetes_pod";
  p.ID = "u1";
  p.Name = "web-1";
  p.Namespace = "shop";
  p.IP = "10.4.0.7";
  p.Ready = false;
  p.Annotations = std::move(annotations);
  // Two images of different shape: one with a registry and a path, one with a bare name and tag.
  p.Containers = {{.ID = "c1", .Name = "web", .Image = wm::NewContainerImage("registry.local/team/web:1.2").image},
                  {.ID = "c2", .Name = "db", .Image = wm::NewContainerImage("postgres:16").image}};
  return p;
}

TEST(KubeletListenerTest, PodAndContainerServices) {
  MapStore store;
  // The ports go in descending so that the ascending order expected below proves they were sorted.
  store.containers["c1"] = Running("c1", {9090, 8080});
  auto s = processPod(Pod(), store, {}, 1);
  ASSERT_EQ(s.containers.size(), 1u);  // c2 is not in the store yet
  const auto& web = *s.containers[0].service;
  EXPECT_EQ(web.GetEntity(), "containerd://c1");
  EXPECT_EQ(web.GetTaggerEntity(), "container_id://c1");
  // The order matters: entity, raw image, then short image name. With no custom id the entity
  // comes first.
  EXPECT_EQ(web.adIdentifiers, (std::vector<std::string>{"containerd://c1", "registry.local/team/web:1.2", "web"}));
  EXPECT_EQ(web.hosts, (std::map<std::string, std::string>{{"pod", "10.4.0.7"}}));
  // The service id is built from the entity's kind, whereas GetEntity above starts with the
  // runtime.
  EXPECT_EQ(s.containers[0].id, "container://c1");
  EXPECT_EQ(web.ports, (std::vector<ContainerPort>{{8080, "p8080"}, {9090, "p9090"}}));
  // GetExtraConfig and the getters after it are not const in the Service interface. The object
  // itself was created non-const, so the cast is legitimate.
  auto& webSvc = const_cast<WorkloadService&>(web);
  EXPECT_EQ(*webSvc.GetExtraConfig("pod_uid"), "u1");
  EXPECT_EQ(*webSvc.GetExtraConfig("pod_name"), "web-1");
  EXPECT_EQ(*webSvc.GetExtraConfig("namespace"), "shop");
  EXPECT_EQ(webSvc.GetExtraConfig("other").error().message(), "extra config \"other\" is not supported");
  // No PID or host name, answered without an error.
  EXPECT_EQ(webSvc.GetPid({}).value(), 0);
  EXPECT_EQ(webSvc.GetHostname({}).value(), "");
  EXPECT_FALSE(web.ready);  // the pod's readiness
  const auto& pod = *s.pod.service;
  EXPECT_EQ(s.pod.id, "kubernetes_pod://u1");
  EXPECT_EQ(pod.GetEntity(), "kubernetes_pod://u1");
  EXPECT_EQ(pod.adIdentifiers, std::vector<std::string>{"kubernetes_pod://u1"});
  // True although the pod was built with Ready false.
  EXPECT_TRUE(pod.ready);
  // The store learns c2: the pod service gains its ports.
  store.containers["c2"] = Running("c2", {5432});
  // The first result is left untouched, so the reference to its pod service can still be compared
  // with the new one.
  auto again = processPod(Pod(), store, {}, 1);
  EXPECT_EQ(again.containers.size(), 2u);
  EXPECT_FALSE(svcEqual(*again.pod.service, pod));
  // Two ports from c1 and one from c2.
  EXPECT_EQ(again.pod.service->ports.size(), 3u);
}

// Checks which annotations decide the check names and the leading identifier. In the first case
// the names listed under "web" are ignored, because the custom id moves the lookup to
// "redis-main".
TEST(KubeletListenerTest, CustomIdentifierAndCheckNames) {
  MapStore store;
  store.containers["c1"] = Running("c1", {});
  const std::string agent(kAgentAnnotationPrefix), legacy(kLegacyAnnotationPrefix);
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    // nullopt stands for a service that names no checks, which is different from an empty list.
    std::optional<std::vector<std::string>> checkNames;
    std::string firstID;
  };
  for (const Case& c : std::vector<Case>{
           {"custom id",
            {{"ad.kelvane.com/web.check.id", "redis-main"},
             {agent + "redis-main.instances", "[{}]"},
             {agent + "redis-main.check_names", R"(["redisdb"])"},
             {agent + "web.check_names", R"(["nginx"])"}},
            std::vector<std::string>{"redisdb"},
            "redis-main"},
           {"legacy keys",
            {{legacy + "web.instances", "[{}]"}, {legacy + "web.check_names", R"(["nginx"])"}},
            std::vector<std::string>{"nginx"},
            "containerd://c1"},
           {"no template", {{agent + "web.check_names", R"(["nginx"])"}}, std::nullopt, "containerd://c1"},
           {"bad names",
            {{agent + "web.instances", "[{}]"}, {agent + "web.check_names", "nginx"}},
            std::nullopt,
            "containerd://c1"},
       }) {
    auto s = processPod(Pod(c.annotations), store, {}, 0);
    // Holds for the malformed names as well: a parse failure costs the check names, not the
    // service.
    ASSERT_EQ(s.containers.size(), 1u) << c.name;
    EXPECT_EQ(s.containers[0].service->checkNames, c.checkNames) << c.name;
    EXPECT_EQ(s.containers[0].service->adIdentifiers.front(), c.firstID) << c.name;
  }
}

TEST(KubeletListenerTest, LongStoppedContainersHaveNoService) {
  MapStore store;
  auto stopped = Running("c1", {80});
  stopped->State.Running = false;
  // The two ages used here, 23 hours and one hour, must fall on either side of
  // container_exclude_stopped_age, so the test holds for settings from 2 to 22.
  stopped->State.FinishedAt = util::Now() - std::chrono::hours(23);
  store.containers["c1"] = stopped;
  auto s = processPod(Pod(), store, {}, 0);
  EXPECT_TRUE(s.containers.empty());
  EXPECT_EQ(s.pod.service->ports.size(), 1u);  // its ports still count for the pod
  // The store holds the same shared object, so changing it here is enough for the next processPod
  // call to see it.
  stopped->State.FinishedAt = util::Now() - std::chrono::hours(1);
  auto recent = processPod(Pod(), store, {}, 0);
  ASSERT_EQ(recent.containers.size(), 1u);
  // No metrics filter is set; the exclusion comes only from the container not running.
  EXPECT_TRUE(recent.containers[0].service->HasFilter("MetricsFilter"));
}

// The global filter removes a container's service, while the metrics and logs filters leave it in
// place and only mark it.
TEST(KubeletListenerTest, FiltersDecideServicesAndExclusions) {
  MapStore store;
  store.containers["c1"] = Running("c1", {8080});
  store.containers["c2"] = Running("c2", {5432});
  struct Case {
    const char* name;
    std::vector<std::string> global, metrics, logs;
    std::vector<std::string> services;  // entities of the container services
    // Expected marks for c1 only. They carry no weight where the global filter removes c1, as in
    // the namespace case.
    bool webMetricsExcluded, webLogsExcluded;
  };
  for (const Case& c : std::vector<Case>{
           {"none", {}, {}, {}, {"containerd://c1", "containerd://c2"}, false, false},
           {"global by name", {"name:^db$"}, {}, {}, {"containerd://c1"}, false, false},
           {"global by namespace", {"kube_namespace:^shop$"}, {}, {}, {}, false, false},
           {"global by raw image", {"image:^postgres:16$"}, {}, {}, {"containerd://c1"}, false, false},
           {"metrics by image", {}, {"image:team/web"}, {}, {"containerd://c1", "containerd://c2"}, true, false},
           {"logs by name", {}, {}, {"name:^web$"}, {"containerd://c1", "containerd://c2"}, false, true},
       }) {
    // Patterns go in as the second argument, the exclusions. An unanchored pattern such as
    // "image:team/web" matches inside the longer raw image name.
    ContainerFilters f;
    f.global = containers::NewFilter({}, c.global).filter;
    f.metrics = containers::NewFilter({}, c.metrics).filter;
    f.logs = containers::NewFilter({}, c.logs).filter;
    auto s = processPod(Pod(), store, f, 0);
    std::vector<std::string> got;
    for (const auto& svc : s.containers) got.push_back(svc.service->GetEntity());
    EXPECT_EQ(got, c.services) << c.name;
    // Filtered containers' ports stay on the pod's service.
    EXPECT_EQ(s.pod.service->ports.size(), 2u) << c.name;
    for (const auto& [id, svc] : s.containers) {
      if (svc->GetEntity() != "containerd://c1") continue;
      EXPECT_EQ(svc->HasFilter("MetricsFilter"), c.webMetricsExcluded) << c.name;
      EXPECT_EQ(svc->HasFilter("LogsFilter"), c.webLogsExcluded) << c.name;
    }
  }
  // Default-constructed filters exclude nothing, which is why the other tests can pass {}.
  EXPECT_FALSE(ContainerFilters{}.IsExcluded("GlobalFilter", "web", "x", ""));
  ContainerFilters all;
  all.global = containers::NewFilter({}, {"name:.*"}).filter;
  EXPECT_TRUE(all.IsExcluded("GlobalFilter", "web", "x", ""));
  // Even a filter that matches every name has no say over a filter type that is not known.
  EXPECT_FALSE(all.IsExcluded("OtherFilter", "web", "x", ""));
}

// The settings are process-wide, so each is reset to an empty value once used. The bad pattern in
// particular has to go before filters can be built again.
TEST(KubeletListenerTest, TheFactoryReadsTheConfiguredFilters) {
  MapStore store;
  auto texts = [](std::vector<std::string> v) {
    cascara::List l;
    for (auto& t : v) l.emplace_back(t);
    return cascara::Value(l);
  };
  // The bracket is never closed, so the pattern is not a valid regular expression.
  config::Global().Set("container_exclude_logs", texts({"name:["}));
  auto bad = NewKubeletListener(store);
  ASSERT_FALSE(bad);  // a pattern that does not build stops the listener
  config::Global().Set("container_exclude_logs", cascara::Value());
  config::Global().Set("container_exclude", texts({"kube_namespace:^shop$"}));
  auto filters = NewContainerFilters();
  ASSERT_TRUE(filters);
  EXPECT_TRUE(filters->IsExcluded("GlobalFilter", "web", "x", "shop"));
  // container_exclude feeds the global filter alone; the same namespace is not excluded from
  // metrics by it.
  EXPECT_FALSE(filters->IsExcluded("MetricsFilter", "web", "x", "shop"));
  EXPECT_TRUE(NewKubeletListener(store));
  config::Global().Set("container_exclude", cascara::Value());
}

}  // namespace
}  // namespace kelvane::listeners
