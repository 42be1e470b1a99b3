// The metrics collector "containerd" (priority 1, runtime "containerd"):
// a task's cgroups (v1) metrics from containerd, kept 10 s in the shared
// cache under "containerd-stats-<id>", converted to the provider's records
// (nanoseconds; the CPU limit is the CPU time the container could have used
// since it was created).
//
//   containerd::Register();   // at process start
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/containers/v2/metrics/provider/provider.h"

namespace kelvane::containers::metrics::containerd {

class Collector final : public provider::Collector {
 public:
  explicit Collector(kelvane::containerd::ContainerdUtil* client) : client_(client) {}
  std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) override;
  std::expected<std::optional<provider::ContainerStats>, util::Error> GetContainerStats(
      const std::string& id, util::Duration cacheValidity) override;
  std::string ID() const override { return "containerd"; }

 private:
  std::expected<std::shared_ptr<const kelvane::containerd::CgroupV1Metrics>, util::Error> fetch(
      const std::string& id, util::Duration validity);
  kelvane::containerd::ContainerdUtil* client_;
  std::atomic<int64_t> lastScrapeNs_{0};
};

// The Linux conversion: `elapsed` is now minus the container's creation.
provider::ContainerStats ConvertLinux(const kelvane::containerd::CgroupV1Metrics& m, util::Duration elapsed,
                                      int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs);

void Register();

}  // namespace kelvane::containers::metrics::containerd
