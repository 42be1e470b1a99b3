// The metrics collector "containerd" (priority 1, runtime "containerd"):
// a task's cgroup metrics from containerd (the v1 message, or the v2 one a
// node with only the unified hierarchy sends), kept 10 s in the shared
// cache under "containerd-stats-<id>", converted to the provider's records
// (nanoseconds; the CPU limit is the CPU time the container could have used
// since it was created). The v2 message has no network section: a v2
// task's interfaces are those of its first process's network namespace
// (<proc root>/<pid>/net/dev), read with the payload and cached beside it.
//
//   containerd::Register(rootsFromTheConfiguration);   // at process start
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/v2/metrics/provider/provider.h"

namespace kelvane::containers::metrics::containerd {

// The cached value of one task.
struct TaskStats {
  kelvane::containerd::TaskMetricsPayload payload;
  // A v2 task's interfaces; empty when its processes could not be read.
  std::optional<std::vector<InterfaceNetStats>> net;
};

class Collector final : public provider::Collector {
 public:
  Collector(kelvane::containerd::ContainerdUtil* client, cgroups::Roots roots)
      : client_(client), roots_(std::move(roots)) {}
  std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) override;
  std::expected<std::optional<provider::ContainerStats>, util::Error> GetContainerStats(
      const std::string& id, util::Duration cacheValidity) override;
  std::string ID() const override { return "containerd"; }

 private:
  std::expected<std::shared_ptr<const TaskStats>, util::Error> fetch(const std::string& id, util::Duration validity);
  kelvane::containerd::ContainerdUtil* client_;
  cgroups::Roots roots_;
  std::atomic<int64_t> lastScrapeNs_{0};
};

// The Linux conversions: `elapsed` is now minus the container's creation.
provider::ContainerStats ConvertLinux(const kelvane::containerd::CgroupV1Metrics& m, util::Duration elapsed,
                                      int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs);
provider::ContainerStats ConvertLinuxV2(const kelvane::containerd::CgroupV2Metrics& m, util::Duration elapsed,
                                        int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs);

// `roots` is called when the collector starts (after the configuration is loaded).
void Register(std::function<cgroups::Roots()> roots);

}  // namespace kelvane::containers::metrics::containerd
