// The ECS Fargate task's own work, without the network: one task metadata
// answer of 10 containers decoded and turned into the workload store's
// events (the "ecs_fargate" collector's pull).
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/workloadmeta/collectors/ecs/ecs.h"

namespace kelvane {
namespace {

// Times how a task metadata document of 10 containers is decoded and turned into workload store
// events. BM_ECS_ParseTask builds the JSON once with TaskDocument, outside the timed loop; each
// iteration then runs DecodeTaskJSON and passes the decoded task to the collector's parseTask. The
// collector is started against NullStore, whose lookups answer with an error, whose listings are
// empty and whose Notify drops its events, so no real store adds to the figures.
class NullStore final : public workloadmeta::Store {
 public:
  workloadmeta::WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<workloadmeta::Container>, util::Error> GetContainer(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<workloadmeta::ECSTask>, util::Error> GetECSTask(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<workloadmeta::KubernetesPod>, util::Error> GetKubernetesPod(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  std::expected<std::shared_ptr<workloadmeta::KubernetesPod>, util::Error> GetKubernetesPodForContainer(
      std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  // Empty braces make an expected that holds an empty vector: the listing succeeds with nothing in
  // it, while the lookups above fail.
  std::expected<std::vector<std::shared_ptr<workloadmeta::Container>>, util::Error> ListContainers() override {
    return {};
  }
  void Notify(std::vector<workloadmeta::CollectorEvent>) override {}
  void Start(const util::Context&) override {}
  void Stop() override {}
  workloadmeta::Subscription Subscribe(const std::string&, std::optional<workloadmeta::Filter>) override {
    return nullptr;
  }
  void Unsubscribe(const workloadmeta::Subscription&) override {}
};

std::string TaskDocument(int containers) {
  std::string cs;
  for (int i = 0; i < containers; ++i) {
    if (i) cs += ",";
    const std::string n = std::to_string(i);
    // The fixed part of the id has 61 characters and the zero-padded index adds 3, which gives 64:
    // index 7 ends in "007". An index of more than three digits would make 3 - n.size() wrap
    // around, so containers must not exceed 1000.
    cs += R"({"DockerId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abc)" + std::string(3 - n.size(), '0') +
          n + R"(","Name":"app-)" + n + R"(","DockerName":"ecs-web-4-app-)" + n +
          R"(-c2b7f6a3e1d4","Image":"123456789012.dkr.ecr.us-east-1.amazonaws.com/team/app:1.2.)" + n +
          R"(","ImageID":"sha256:9b2a","Labels":{"com.amazonaws.ecs.cluster":"default","com.amazonaws.ecs.container-name":"app-)" +
          n + R"(","com.amazonaws.ecs.task-definition-family":"web"},"DesiredStatus":"RUNNING","KnownStatus":"RUNNING",)"
              R"("Limits":{"CPU":256,"Memory":512},"CreatedAt":"2024-05-01T10:00:00.123456789Z",)"
              R"("StartedAt":"2024-05-01T10:00:02.5Z","Type":"NORMAL","Networks":[{"NetworkMode":"awsvpc",)"
              R"("IPv4Addresses":["10.20.0.)" + n + R"("]}],"Ports":[{"ContainerPort":8080,"Protocol":"tcp"}]})";
  }
  return R"({"Cluster":"arn:aws:ecs:us-east-1:123456789012:cluster/default",)"
         R"("TaskARN":"arn:aws:ecs:us-east-1:123456789012:task/default/1f9e2a3b4c5d","Family":"web","Revision":"4",)"
         R"("DesiredStatus":"RUNNING","KnownStatus":"RUNNING","Limits":{"CPU":2,"Memory":4096},)"
         R"("AvailabilityZone":"us-east-1a","Containers":[)" +
         cs + "]}";
}

void BM_ECS_ParseTask(benchmark::State& state) {
  const std::string doc = TaskDocument(10);
  NullStore store;
  // Declared after store, so it is destroyed first and the store outlives the collector that was
  // started with it.
  workloadmeta::collectors::ecs::FargateCollector c;
  c.StartForTest(nullptr, store);
  for (auto _ : state) {
    auto task = ecs::v2::DecodeTaskJSON(doc);
    auto events = c.parseTask(*task);
    // Keeps the events observable, so the compiler can't drop the work that made them.
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_ECS_ParseTask);

}  // namespace
}  // namespace kelvane
