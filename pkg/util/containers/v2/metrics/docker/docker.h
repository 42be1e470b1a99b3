// The metrics collector "docker" (priority 1, runtime "docker"): a
// container's figures from its cgroup files (v1, or the unified hierarchy
// on a v2-only host; a figure without a file stays absent) and /proc, found through
// the engine's inspection of its main process, kept 10 s in the shared
// cache under "docker-<id>". Times in nanoseconds; the memory limit is
// capped at the host's memory, as `docker stats` shows it. The processes
// of the containers come from one pass over the host's processes a round
// over the containers (a round ends when a container is asked for again,
// or after a pause of 2 s between two reads).
//
//   docker::Register(rootsFromTheConfiguration);   // at process start: enters the collector in the provider
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "pkg/util/containers/providers/cgroups/cgroups.h"
#include "pkg/util/containers/v2/metrics/provider/provider.h"
#include "pkg/util/docker/docker.h"

namespace kelvane::containers::metrics::docker {

// The raw figures of one container (the cached value).
struct RawStats {
  cgroups::CgroupStats cgroup;
  std::vector<int32_t> pids;
  std::vector<InterfaceNetStats> net;
  std::optional<uint64_t> openFiles;  // none counted: absent
};

class Collector final : public provider::Collector {
 public:
  using Inspector = std::function<std::expected<int64_t, util::Error>(const std::string& id)>;  // the main pid
  Collector(Inspector inspect, cgroups::Roots roots, cgroups::WalkBounds bounds = {});

  std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> GetContainerNetworkStats(
      const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) override;
  std::expected<std::optional<provider::ContainerStats>, util::Error> GetContainerStats(
      const std::string& id, util::Duration cacheValidity) override;
  std::string ID() const override { return "docker"; }

  std::expected<std::shared_ptr<const RawStats>, util::Error> fetch(const std::string& id, util::Duration validity);
  // This round's walks over the host's folders.
  cgroups::WalkCounts counts();

 private:
  std::shared_ptr<RawStats> read(const std::string& id, int pid, const std::string& procCgroup);

  Inspector inspect_;
  cgroups::Roots roots_;
  std::atomic<int64_t> lastScrapeNs_{0};
  util::Mutex readerMu_;
  cgroups::HostReader reader_ GUARDED_BY(readerMu_);
  std::set<std::string> round_ GUARDED_BY(readerMu_);  // the containers read in this round
  util::Time lastRead_ GUARDED_BY(readerMu_){};
};

provider::ContainerStats ConvertStats(const RawStats& raw, uint64_t memTotal);
// MemTotal of /proc/meminfo in bytes (0 when unreadable).
uint64_t HostMemTotal(const cgroups::Roots& roots);

// `roots` is called when the collector starts (after the configuration is loaded).
void Register(std::function<cgroups::Roots()> roots);

}  // namespace kelvane::containers::metrics::docker
