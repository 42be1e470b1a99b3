#include "pkg/util/docker/swarm.h"

#include <gtest/gtest.h>

#include "pkg/util/docker/docker.h"
#include "pkg/util/docker/fake_engine_testutil.h"

namespace kelvane::docker {
namespace {

class FakeSwarm final : public SwarmServiceAPIClient {
 public:
  std::vector<EngineSwarmNode> nodes;
  std::vector<EngineSwarmService> services;
  std::map<std::string, std::vector<EngineSwarmTask>> tasks;
  util::Error nodeErr, serviceErr;

  std::expected<std::vector<EngineSwarmNode>, util::Error> NodeList(const util::Context&) override {
    if (nodeErr) return std::unexpected(nodeErr);
    return nodes;
  }
  std::expected<std::vector<EngineSwarmService>, util::Error> ServiceList(const util::Context&) override {
    if (serviceErr) return std::unexpected(serviceErr);
    return services;
  }
  std::expected<std::vector<EngineSwarmTask>, util::Error> TaskList(const util::Context&,
                                                                    const std::string& id) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::unexpected(util::Error("no such service"));
    return it->second;
  }
};

TEST(SwarmTest, DesiredAndRunningCounts) {
  FakeSwarm f;
  f.nodes = {{"n1", "ready"}, {"n2", "down"}};
  f.services = {{.ID = "g", .Name = "agent", .Image = "kel:7", .Global = true},
                {.ID = "r", .Name = "web", .Image = "web:1", .Replicas = 3},
                {.ID = "lost", .Name = "lost"}};
  f.tasks["g"] = {
      {.ID = "t1", .Name = "agent.n1", .ServiceID = "g", .NodeID = "n1", .State = "running", .DesiredState = "running"},
      {.ID = "t2", .Name = "agent.n2", .ServiceID = "g", .NodeID = "n2", .State = "running", .DesiredState = "running"},
      {.ID = "t3",
       .Name = "agent.n1.old",
       .ServiceID = "g",
       .NodeID = "n1",
       .State = "shutdown",
       .DesiredState = "shutdown"}};
  f.tasks["r"] = {
      {.ID = "t4", .ServiceID = "r", .NodeID = "n1", .State = "running", .ContainerSpec = R"({"Image":"web:1"})"},
      {.ID = "t5", .ServiceID = "r", .NodeID = "n1", .State = "preparing"}};
  auto list = dockerSwarmServices(util::Background(), f);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);  // "lost" has no task list
  const SwarmService& g = *(*list)[0];
  EXPECT_EQ(g.DesiredTasks, 2u);  // the shutdown task is not wanted
  EXPECT_EQ(g.RunningTasks, 1u);  // the task on the node that is down does not count
  ASSERT_EQ(g.TaskContainers.size(), 3u);
  EXPECT_EQ(g.TaskContainers[2]->DesiredState, "shutdown");
  const SwarmService& r = *(*list)[1];
  EXPECT_EQ(r.DesiredTasks, 3u);
  EXPECT_EQ(r.RunningTasks, 1u);
  EXPECT_EQ(r.ContainerImage, "web:1");
  EXPECT_NE(ToJSON(r).find(R"("ContainerSpec":{"Image":"web:1"})"), std::string::npos) << ToJSON(r);

  f.nodeErr = util::Error("This node is not a swarm manager.");
  EXPECT_EQ(dockerSwarmServices(util::Background(), f).error().message(), "This node is not a swarm manager.");
  f.serviceErr = util::Error("boom");
  EXPECT_EQ(dockerSwarmServices(util::Background(), f).error().message(), "error listing swarm services: boom");
}

TEST(SwarmTest, DecodersAndTheEngineCalls) {
  FakeEngine eng;
  eng.Handle("/v1.41/_ping", [](const std::string&) { return FakeEngine::Reply{200, "OK"}; });
  eng.Handle("/services", [](const std::string&) {
    return FakeEngine::Reply{
        200,
        R"([{"ID":"s1","Version":{"Index":12},"CreatedAt":"2026-01-02T03:04:05.5Z","UpdatedAt":"2026-01-02T03:04:06Z",)"
        R"("Spec":{"Name":"web","Labels":{"team":"a"},"TaskTemplate":{"ContainerSpec":{"Image":"web:1@sha256:ab"}},)"
        R"("Mode":{"Replicated":{"Replicas":2}}},"Endpoint":{"Spec":{}}}, 5])"};
  });
  eng.Handle("/nodes", [](const std::string&) {
    return FakeEngine::Reply{200, R"([{"ID":"n1","Status":{"State":"ready"}}])"};
  });
  eng.Handle("/tasks", [](const std::string&) {
    return FakeEngine::Reply{200, R"([{"ID":"t1","Name":"web.1","ServiceID":"s1","NodeID":"n1",)"
                                  R"("Spec":{"ContainerSpec":{"Image":"web:1"}},"Status":{"State":"running",)"
                                  R"("ContainerStatus":{"ContainerID":"c1"}},"DesiredState":"running"}])"};
  });
  auto engine = std::make_shared<Engine>(EngineOptions{.host = eng.Host()});
  auto du = DockerUtil::ForTest(engine, std::chrono::seconds(5));
  auto list = du->ListSwarmServices();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const SwarmService& s = *(*list)[0];
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.Labels.at("team"), "a");
  EXPECT_EQ(s.ContainerImage, "web:1@sha256:ab");
  EXPECT_EQ(s.Version, R"({"Index":12})");
  EXPECT_EQ(s.DesiredTasks, 2u);
  EXPECT_EQ(s.RunningTasks, 1u);
  ASSERT_EQ(s.TaskContainers.size(), 1u);
  EXPECT_EQ(s.TaskContainers[0]->ContainerStatus, R"({"ContainerID":"c1"})");
  EXPECT_TRUE(s.PreviousSpec.empty());
  bool filtered = false;
  for (const auto& t : eng.Requests()) {
    filtered = filtered || t.ends_with("/tasks?filters=%7B%22service%22%3A%5B%22s1%22%5D%7D");
  }
  EXPECT_TRUE(filtered);

  FakeEngine outside;
  outside.Handle("/services", [](const std::string&) {
    return FakeEngine::Reply{503, R"({"message":"This node is not a swarm manager."})"};
  });
  auto du2 =
      DockerUtil::ForTest(std::make_shared<Engine>(EngineOptions{.host = outside.Host()}), std::chrono::seconds(5));
  auto none = du2->ListSwarmServices();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "could not get docker swarm services: error listing swarm services: This node is not a swarm manager.");
  for (const char* bad : {"{", "{}"}) {
    EXPECT_FALSE(DecodeSwarmServices(bad).has_value()) << bad;
    EXPECT_FALSE(DecodeSwarmTasks(bad).has_value()) << bad;
    EXPECT_FALSE(DecodeSwarmNodes(bad).has_value()) << bad;
  }
  // Members are kept as their JSON text: a list nested past the bound is refused before it is walked.
  const std::string deep = R"([{"ID":"s1","Spec":)" + std::string(200000, '[') + std::string(200000, ']') + "}]";
  EXPECT_EQ(DecodeSwarmServices(deep).error().message(), "invalid service list: JSON nested deeper than 100 levels");
  EXPECT_EQ(DecodeSwarmTasks(deep).error().message(), "invalid task list: JSON nested deeper than 100 levels");
  EXPECT_EQ(DecodeSwarmNodes(deep).error().message(), "invalid node list: JSON nested deeper than 100 levels");
}

TEST(SwarmTest, StorageStatsFromTheEngine) {
  FakeEngine eng;
  eng.Handle("/info", [](const std::string&) {
    return FakeEngine::Reply{200, R"({"ServerVersion":"20.10","DriverStatus":[["Data Space Used","1.5 GB"],)"
                                  R"(["Data Space Total","3 GB"],["Pool Name","x"]]})"};
  });
  auto du = DockerUtil::ForTest(std::make_shared<Engine>(EngineOptions{.host = eng.Host()}), std::chrono::seconds(5));
  auto stats = du->GetStorageStats(util::Background());
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].Name, "data");
  EXPECT_DOUBLE_EQ((*stats)[0].GetPercentUsed(), 50);
}

}  // namespace
}  // namespace kelvane::docker
