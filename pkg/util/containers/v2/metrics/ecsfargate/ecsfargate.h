// The metrics collector "ecs_fargate" (priority 0, runtimes "docker",
// "containerd", "cri-o"): a container's figures from the task metadata v2
// statistics, kept 10 s in the shared cache under "ecs-stats-<id>". One
// statistics answer holds every container of the task: a fetch caches them
// all.
//
//   ecsfargate::Register();   // at process start
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/util/containers/v2/metrics/provider/provider.h"
#include "pkg/util/ecs/metadata/metadata.h"

namespace kelvane::containers::metrics::ecsfargate {

class Collector final : public provider::Collector {
 public:
  explicit Collector(std::shared_ptr<const ecs::v2::Client> client) : client_(std::move(client)) {}

  std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) override;
  std::expected<std::optional<provider::ContainerStats>, util::Error> GetContainerStats(
      const std::string& id, util::Duration cacheValidity) override;
  std::string ID() const override { return "ecs_fargate"; }

 private:
  std::expected<std::shared_ptr<const ecs::v2::ContainerStats>, util::Error> fetch(const std::string& id,
                                                                                  util::Duration validity);
  std::shared_ptr<const ecs::v2::Client> client_;
  std::atomic<int64_t> lastScrapeNs_{0};
};

provider::ContainerStats ConvertStats(const ecs::v2::ContainerStats& s);

void Register();

}  // namespace kelvane::containers::metrics::ecsfargate
