// The metrics collector "containerd" (priority 1, runtime "containerd"):
// a task's cgroups (v1) metrics from containerd, kept 10 s in the shared
// cache under "containerd-stats-<id>", converted to the provider's records
// (nanoseconds; the CPU limit is the CPU time the container could have used
// since it was created). On a v2-only host, where containerd answers with
// its v2 metrics, the figures come from the task's cgroup files in the
// unified hierarchy, read as the docker collector reads them.
//
//   containerd::Register();   // at process start
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/util/containerd/containerd.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/v2/metrics/docker/docker.h"
#include "pkg/util/containers/v2/metrics/provider/provider.h"

namespace kelvane::containers::metrics::containerd {

class Collector final : public provider::Collector {
 public:
  explicit Collector(kelvane::containerd::ContainerdUtil* client, cgroups::Roots roots = {})
      : client_(client), roots_(std::move(roots)) {}
  std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) override;
  std::expected<std::optional<provider::ContainerStats>, util::Error> GetContainerStats(
      const std::string& id, util::Duration cacheValidity) override;
  std::string ID() const override { return "containerd"; }

 private:
  std::expected<std::shared_ptr<const kelvane::containerd::CgroupV1Metrics>, util::Error> fetch(
      const std::string& id, util::Duration validity);
  std::expected<std::optional<provider::ContainerStats>, util::Error> unifiedStats(const std::string& id);
  kelvane::containerd::ContainerdUtil* client_;
  cgroups::Roots roots_;
  std::atomic<int64_t> lastScrapeNs_{0};
};

// The type of the metrics containerd sends on a v2-only host.
inline constexpr std::string_view kCgroupsV2MetricsType = "io.containerd.cgroups.v2.Metrics";

// A task's figures from its unified-hierarchy files (`raw`), with the CPU
// limit over `elapsed` as ConvertLinux gives it.
provider::ContainerStats ConvertUnified(const docker::RawStats& raw, uint64_t memTotal, util::Duration elapsed,
                                        int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs);

// The Linux conversion: `elapsed` is now minus the container's creation.
provider::ContainerStats ConvertLinux(const kelvane::containerd::CgroupV1Metrics& m, util::Duration elapsed,
                                      int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs);

void Register();

}  // namespace kelvane::containers::metrics::containerd
