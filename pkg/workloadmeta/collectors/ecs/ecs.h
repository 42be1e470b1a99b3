// The workload collectors of Amazon ECS tasks:
// - "ecs" (source "ecs"): the tasks the ECS agent of this EC2 container
//   instance lists (metadata v1), with their resource tags (v3) when the
//   instance's tasks carry them;
// - "ecs_fargate" (source "ecs_fargate"): the agent's own Fargate task
//   (metadata v2), its containers with their images, labels, awsvpc
//   address and state.
// Each reports a task and its containers and unsets what it has not seen
// for 15 s.
//
//   workloadmeta::collectors::ecs::Register();   // "ecs" and "ecs_fargate" in DefaultCatalog()
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/clock.h"
#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/workloadmeta/collectors/util/expire.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::workloadmeta::collectors::ecs {

namespace e = ::kelvane::ecs;

class Collector final : public workloadmeta::Collector {
 public:
  explicit Collector(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Start(const util::Context& ctx, Store& store) override;
  util::Error Pull(const util::Context& ctx) override;

  // Starts on `client` without the environment checks (tests).
  void StartForTest(std::shared_ptr<const e::v1::Client> client, Store& store, bool hasResourceTags);

  std::vector<CollectorEvent> parseTasks(const util::Context& ctx, const std::vector<e::v1::Task>& tasks);

 private:
  std::pair<std::vector<OrchestratorContainer>, std::vector<CollectorEvent>> parseTaskContainers(
      const e::v1::Task& task, util::Time now);
  std::optional<std::string> v3URLOf(const e::v1::Task& task, const std::vector<OrchestratorContainer>& pcs);

  util::Clock& clock_;
  Store* store_ = nullptr;
  std::unique_ptr<Expire> expire_;
  std::shared_ptr<const e::v1::Client> metaV1_;
  std::string clusterName_;
  bool hasResourceTags_ = false;
};

class FargateCollector final : public workloadmeta::Collector {
 public:
  explicit FargateCollector(util::Clock& clock = util::RealClock()) : clock_(clock) {}
  util::Error Start(const util::Context& ctx, Store& store) override;
  util::Error Pull(const util::Context& ctx) override;

  void StartForTest(std::shared_ptr<const e::v2::Client> client, Store& store);

  std::vector<CollectorEvent> parseTask(const e::v2::Task& task);

 private:
  util::Clock& clock_;
  Store* store_ = nullptr;
  std::unique_ptr<Expire> expire_;
  std::shared_ptr<const e::v2::Client> metaV2_;
};

// "arn:aws:ecs:us-east-1:1:cluster/default" -> "default"; "default" -> "default".
std::string parseClusterName(std::string_view cluster);
// "arn:aws:ecs:us-east-1:1:cluster/default" -> "us-east-1"; "" when not such an ARN.
std::string parseRegion(std::string_view cluster);

// Adds both factories to DefaultCatalog(); idempotent.
void Register();

}  // namespace kelvane::workloadmeta::collectors::ecs
