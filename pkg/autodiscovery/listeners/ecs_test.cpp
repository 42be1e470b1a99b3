/*
 * Tests how an ECS task becomes services, at two levels. ServicesOfATask converts a single task
 * against a hand-filled fake store, while FollowsTheTask sends successive notifications through a
 * real store and reads the listener's channels. The TaskContainer and Task helpers build the input
 * for both, and the first two tests cover the label and image helpers.
 */
#include "pkg/autodiscovery/listeners/ecs.h"

#include <gtest/gtest.h>

#include "pkg/config/keys.h"
#include "pkg/util/eventually.h"

namespace kelvane::listeners {
namespace {

namespace wm = workloadmeta;

// GetContainer is the one lookup that can succeed, from the public map the test fills. Subscribe
// returns null, so this store serves direct conversion and cannot drive a listener.
class ECSTaskStore final : public wm::Store {
 public:
  std::map<std::string, std::shared_ptr<wm::Container>> containers;
  wm::WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<wm::Container>, util::Error> GetContainer(std::string_view id) override {
    auto it = containers.find(std::string(id));
    // Reports a missing container as an error, which is how the conversion recognises an ID it
    // must skip.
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

std::shared_ptr<wm::Container> TaskContainer(const std::string& id, const std::string& image, bool running,
                                             std::map<std::string, std::string> labels = {}) {
  auto c = std::make_shared<wm::Container>();
  c->Kind = "container";
  c->ID = id;
  c->Name = "ecs-" + id;
  c->Runtime = "docker";
  c->Image = wm::NewContainerImage(image).image;
  c->State.Running = running;
  c->Labels = std::move(labels);
  c->NetworkIPs = {{"awsvpc", "10.0.0." + id.substr(1)}};
  return c;
}

// Fills in container references only; the containers themselves must be put in the store
// separately. The fixed ID lets a later call, even with no containers, name the same task.
wm::ECSTask Task(std::vector<std::string> ids) {
  wm::ECSTask t;
  t.Kind = "ecs_task";
  t.ID = "arn:aws:ecs:us-east-1:1:task/default/f1";
  t.Name = "f1";
  for (auto& id : ids) t.Containers.push_back({.ID = id, .Name = id, .Image = {}});
  return t;
}

TEST(ECSListener, ServiceIDs) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::string image;
    std::vector<std::string> want;
  };
  // The third case carries both labels and expects the newer one to win; the last shows that an
  // empty custom id still replaces the entity and image names.
  const Case cases[] = {
      {{}, "org/redis:6.2", {"docker://c1", "org/redis", "redis"}},
      {{}, "redis:6.2", {"docker://c1", "redis"}},
      {{{"com.kelvane.ad.check.id", "custom"}, {"com.kelvane.sd.check.id", "old"}}, "redis", {"custom"}},
      {{{"com.kelvane.sd.check.id", "old"}}, "redis", {"old"}},
      {{{"com.kelvane.ad.check.id", ""}}, "redis", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeContainerServiceIDs("docker://c1", c.image, c.labels), c.want) << c.image;
  // An empty entity is kept at the head of the list, not dropped.
  EXPECT_EQ(ComputeContainerServiceIDs("", "redis", {}), (std::vector<std::string>{"", "redis"}));
}

TEST(ECSListener, CheckNamesFromLabels) {
  EXPECT_EQ(getCheckNamesFromLabels({}).value(), std::nullopt);
  EXPECT_EQ(getCheckNamesFromLabels({{"com.kelvane.ad.check_names", R"(["redisdb","http"])"}}).value(),
            (std::vector<std::string>{"redisdb", "http"}));
  // Valid JSON and an array, but its element is a number, so the whole label is refused.
  auto bad = getCheckNamesFromLabels({{"com.kelvane.ad.check_names", R"([1])"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("Cannot parse check names: ", 0), 0u);
}

// Three containers, one stopped, one unknown to the store: two services
// with the awsvpc address, no ports, PID 0 and an empty host name; an
// excluded image takes no service.
TEST(ECSListener, ServicesOfATask) {
  ECSTaskStore store;
  // "nope" is not JSON: c1 must still get a service, checked at the end through its missing check
  // names.
  store.containers["c1"] = TaskContainer("c1", "nginx:1.25", true, {{"com.kelvane.ad.check_names", "nope"}});
  store.containers["c2"] = TaskContainer("c2", "org/redis:6", true);
  store.containers["c3"] = TaskContainer("c3", "busybox", false);
  store.containers["c4"] = TaskContainer("c4", "excluded/img", true);
  // Must be set before NewContainerFilters, which reads its patterns from the configuration.
  config::Global().Set("container_exclude", config::StringList{"image:^excluded/"});
  auto filters = NewContainerFilters();
  ASSERT_TRUE(filters);
  // c3 is stopped, c4 matches the exclusion and c9 is not in the store, which leaves c1 and c2 in
  // the task's order.
  auto services = processFargateTask(Task({"c1", "c2", "c3", "c4", "c9"}), store, *filters, 1);
  // The configuration is shared by the whole process, so the pattern is cleared before any
  // assertion below can end the test early.
  config::Global().Set("container_exclude", config::StringList{});
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].id, "container://c1");
  EXPECT_EQ(services[1].id, "container://c2");
  auto& svc = *services[1].service;
  const util::Context ctx = util::Background();
  EXPECT_EQ(svc.GetEntity(), "docker://c2");
  EXPECT_EQ(svc.GetTaggerEntity(), "container_id://c2");
  EXPECT_EQ(svc.GetADIdentifiers(ctx).value(), (std::vector<std::string>{"docker://c2", "org/redis", "redis"}));
  EXPECT_EQ(svc.GetHosts(ctx).value(), (std::map<std::string, std::string>{{"awsvpc", "10.0.0.2"}}));
  EXPECT_TRUE(svc.GetPorts(ctx).value().empty());
  EXPECT_EQ(svc.GetPid(ctx).value(), 0);
  EXPECT_EQ(svc.GetHostname(ctx).value(), "");
  // The value passed to processFargateTask, handed on unchanged.
  EXPECT_EQ(svc.GetCreationTime(), 1);
  EXPECT_TRUE(svc.IsReady(ctx));
  EXPECT_FALSE(services[0].service->GetCheckNames(ctx).has_value());  // bad label: announced without
}

// Over a real store: a task set announces its running containers, a
// container that stops is withdrawn at the task's next set, the task's
// unset withdraws the rest.
TEST(ECSListener, FollowsTheTask) {
  auto store = wm::NewStore({});
  store->Start(util::Background());
  auto l = NewECSFargateListener(*store);
  ASSERT_TRUE(l);
  // Sixteen places are more than this test ever fills, so the listener does not wait on the test.
  ServiceChan added(16), removed(16);
  (*l)->Listen(&added, &removed);
  // The containers come before the task in the batch because the listener looks them up in the
  // store when it handles the task. It subscribes to tasks alone, so the change to c2 takes effect
  // through the task event sent with it.
  auto notifyTask = [&](bool c2Running) {
    auto t = std::make_shared<wm::ECSTask>(Task({"c1", "c2"}));
    store->Notify({{wm::EventTypeSet, "ecs_fargate", TaskContainer("c1", "nginx", true)},
                   {wm::EventTypeSet, "ecs_fargate", TaskContainer("c2", "redis", c2Running)},
                   {wm::EventTypeSet, "ecs_fargate", t}});
  };
  std::vector<std::string> got;
  // Polls until at least n services have arrived and leaves their entities in got, which is
  // cleared at the start of every call. Each pass empties the channel, so extra services that have
  // already arrived show up in the comparison that follows.
  auto drain = [&](ServiceChan& ch, size_t n) {
    got.clear();
    return util::Eventually([&] {
      while (auto s = ch.TryRecv()) got.push_back((*s)->GetEntity());
      return got.size() >= n;
    });
  };
  notifyTask(true);
  ASSERT_TRUE(drain(added, 2));
  // Sorting makes the check independent of the order of arrival.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"docker://c1", "docker://c2"}));
  // The next set comes in a later bundle: c1's service, now of creation
  // time 1, replaces the first one; c2 stopped and is withdrawn.
  notifyTask(false);
  ASSERT_TRUE(drain(removed, 2));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"docker://c1", "docker://c2"}));
  ASSERT_TRUE(drain(added, 1));
  EXPECT_EQ(got, (std::vector<std::string>{"docker://c1"}));
  // The unset carries nothing but the task's kind and ID. That suffices because the listener finds
  // the services to withdraw in its own record of the task.
  store->Notify({{wm::EventTypeUnset, "ecs_fargate",
                  std::make_shared<wm::EntityIDEntity>(wm::EntityID{"ecs_task", Task({}).ID})}});
  // c2 was withdrawn earlier, so c1 is the one service left to remove.
  ASSERT_TRUE(drain(removed, 1));
  EXPECT_EQ(got, (std::vector<std::string>{"docker://c1"}));
  (*l)->Stop();
  // The store is stopped after the listener, which still unsubscribes from it while stopping.
  store->Stop();
}

}  // namespace
}  // namespace kelvane::listeners
