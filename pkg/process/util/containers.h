// The host's containers for the process checks, through the container
// collectors' detector over this program's catalog (one or several
// configured sources, each listed at most every 10 seconds, metrics
// refreshed in between).
//
//   process::util::SetContainerSources({"docker"});     // once, while loading
//   auto list = process::util::GetContainers();          // or the detector's error
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/containers/collectors/collectors.h"
#include "pkg/util/error.h"

namespace kelvane::process::util {

void SetContainerSources(const std::vector<std::string>& names);

// The rate inputs of one container: its CPU and I/O figures and its network
// counters summed over its interfaces (`Network` is left empty).
struct ContainerRateMetrics {
  std::shared_ptr<const containers::ContainerCPUStats> CPU;
  std::shared_ptr<const containers::ContainerIOStats> IO;
  containers::InterfaceNetStats NetworkSum;
  containers::ContainerNetStats Network;
};

// Container ID -> its rate inputs; a later container with the same ID wins.
std::map<std::string, ContainerRateMetrics> ExtractContainerRateMetric(
    const containers::collectors::ContainerList& list);

// One container per ID, a later one replacing an earlier one.
containers::collectors::ContainerList dedupeContainers(const containers::collectors::ContainerList& list);

// The containers of every source, one per ID when several sources are set.
// A source with no collector (none detected, or none available) fails the
// call with the detector's error.
[[nodiscard]] std::expected<containers::collectors::ContainerList, kelvane::util::Error> GetContainers();

}  // namespace kelvane::process::util
