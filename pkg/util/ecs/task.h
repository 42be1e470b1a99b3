// The containers of the agent's own ECS task (Fargate) as listed
// containers, with their limits and metrics from the task metadata v2.
//
//   auto list = ecs::ListContainersInCurrentTask();   // one "/metadata", one "/stats"
//   ecs::UpdateContainerMetrics(*list);               // one "/stats" for the whole list
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/ecs/metadata/metadata.h"
#include "pkg/util/error.h"

namespace kelvane::ecs {

using ContainerList = std::vector<std::shared_ptr<containers::Container>>;

// Through the shared v2 client.
std::expected<ContainerList, util::Error> ListContainersInCurrentTask();
util::Error UpdateContainerMetrics(const ContainerList& list);

// The same on a given client.
std::expected<ContainerList, util::Error> listContainersInTask(const v2::Client& client);
void updateContainerMetrics(const v2::Client& client, const ContainerList& list);

struct ConvertResult {
  std::shared_ptr<containers::Container> container;
  util::Error err;  // a time that did not parse; the record is whole all the same
};
// Memory limits are in MiB (task and container alike).
ConvertResult convertMetaV2Container(const v2::Container& c, const std::map<std::string, double>& taskLimits);
std::vector<containers::NetworkAddress> parseContainerNetworkAddresses(
    const std::vector<v2::Port>& ports, const std::optional<std::vector<v2::Network>>& networks,
    const std::string& containerName);
// Fills the record's metrics (and the memory limit when none is known).
void applyContainerStats(containers::Container& c, const v2::ContainerStats& s);

}  // namespace kelvane::ecs
