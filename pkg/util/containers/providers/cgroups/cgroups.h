// The container provider of this build: the engine's list with cached
// inspections, and every figure from the container's cgroup files (v1, or
// the unified hierarchy on a v2-only host),
// found through /proc/<pid>/cgroup of its main process, and from /proc.
// One snapshot per Prefetch; the lookups answer from it.
//
//   containers::Register(std::make_shared<cgroups::Provider>());
//   auto& p = containers::ContainerImpl();
//   p.Prefetch();
//   auto m = p.GetContainerMetrics(id);   // CPU in hundredths of a second
//
// The CPU limit is in percent of one CPU (NanoCpus / 10^7, else
// quota / period x 100), the unit of the container's CPU usage rates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::containers::cgroups {

// controller ("cpu", "memory", ...) -> path inside the hierarchy; the path
// in the unified (v2) hierarchy under `kUnified`.
using CgroupPaths = std::map<std::string, std::string>;
inline constexpr const char* kUnified = "unified";

// The lines "id:controllers:path" of /proc/<pid>/cgroup; each controller of
// a joined list ("cpu,cpuacct") gets the path; the line "0::path" of the
// unified hierarchy goes under `kUnified`.
CgroupPaths ParseProcCgroup(std::string_view text);

// Raw figures of one cgroup, nanoseconds and bytes, from the v1 files or,
// on a host with only the unified hierarchy, the v2 ones. A figure whose
// file is absent, or that the hierarchy has no source for (the soft limit,
// kernel memory, swap accounting and CPU shares on v2), stays empty.
struct CgroupStats {
  using U64 = std::optional<uint64_t>;
  bool unified = false;  // read from the v2 files
  bool hasCPU = false;
  U64 cpuUserNs, cpuSystemNs, cpuUsageNs;
  U64 shares, nrPeriods, nrThrottled, throttledTimeNs;
  int64_t cfsQuotaUs = -1, cfsPeriodUs = 0;  // -1: no quota ("max" on v2)
  bool hasPids = false;
  U64 pidsCurrent, pidsLimit;  // no limit ("max"): empty
  bool hasMemory = false;
  // memory.stat; on v2 the figures the v1 file names also under its names
  // ("rss" from "anon", "cache" from "file", ...).
  std::map<std::string, uint64_t> memoryStat;
  U64 memUsage, memLimit, memSoftLimit, kmemUsage, memFailCnt;  // an unlimited v2 memory.max: UINT64_MAX
  bool hasSwap = false;
  uint64_t memswUsage = 0;
  bool hasIO = false;
  // "major:minor" -> (read, write)
  std::map<std::string, std::pair<uint64_t, uint64_t>> ioBytes, ioOps;
};

// Where the host's process table and cgroup hierarchy are read. In the
// agent's container they are the host's folders mounted under /host.
struct Roots {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

// The roots the configuration names (`container_proc_root`,
// `container_cgroup_root`), trailing slashes dropped. A root that does not
// exist is warned about once, naming the key and the path; its readers then
// find no file and give no figure.
Roots RootsFromConfig();

// The directory of `controller` for `paths`, or "" when it does not exist.
std::string ControllerDir(const Roots& roots, const CgroupPaths& paths, const std::string& controller);
// The cgroup's directory in the unified hierarchy when the host has no v1
// controller for it (a v2-only host), else "".
std::string UnifiedDir(const Roots& roots, const CgroupPaths& paths);
CgroupStats ReadCgroupStats(const Roots& roots, const CgroupPaths& paths);
// The processes of the cgroup, by the IDs of the proc root's namespace.
// cgroup.procs lists them in the reader's PID namespace: read from the
// agent's own container every other container's processes are left out
// (or 0), and the IDs are then those of `mainPid` and its descendants
// (<proc root>/<pid>/task/<tid>/children).
std::vector<int32_t> ReadCgroupPids(const Roots& roots, const CgroupPaths& paths, int mainPid = 0);
// Interfaces of /proc/<pid>/net/dev, "lo" left out.
std::vector<InterfaceNetStats> ReadNetDev(const Roots& roots, int pid);
// Open descriptors of a process.
std::expected<int, util::Error> CountFDs(const Roots& roots, int pid);
// "major:minor" -> device name, from /proc/partitions.
std::map<std::string, std::string> ReadDeviceNames(const Roots& roots);

// The record of the provider's snapshot converted to the model's units.
// The I/O record exists when the I/O files were read or the open files
// counted (`openFiles` empty: no process to count them in).
std::shared_ptr<ContainerMetrics> ToContainerMetrics(const CgroupStats& s, std::optional<uint64_t> openFiles,
                                                     const std::map<std::string, std::string>& devices);
ContainerLimits LimitsFromInspect(const docker::HostConfig& h);

class Provider final : public ContainerImplementation {
 public:
  using DockerGetter = std::function<std::expected<docker::DockerUtil*, util::Error>()>;
  // Without `roots` the provider reads the configured ones at its first use
  // (the configuration is loaded after the provider is registered).
  explicit Provider(DockerGetter docker = nullptr, std::optional<Roots> roots = std::nullopt);

  bool ContainerExists(const std::string& id) override;
  std::expected<std::string, util::Error> ContainerIDForPID(int pid) override;
  std::expected<std::vector<NetworkDestination>, util::Error> DetectNetworkDestinations(int pid) override;
  std::expected<std::string, util::Error> GetAgentCID() override;
  std::expected<std::shared_ptr<const ContainerLimits>, util::Error> GetContainerLimits(const std::string& id) override;
  std::expected<std::shared_ptr<const ContainerMetrics>, util::Error> GetContainerMetrics(
      const std::string& id) override;
  std::expected<int64_t, util::Error> GetContainerStartTime(const std::string& id) override;
  std::expected<std::optional<std::string>, util::Error> GetDefaultGateway() override;
  std::expected<std::vector<std::string>, util::Error> GetDefaultHostIPs() override;
  std::expected<ContainerNetStats, util::Error> GetNetworkMetrics(
      const std::string& id, const std::map<std::string, std::string>& networks) override;
  std::expected<int, util::Error> GetNumFileDescriptors(int pid) override;
  std::expected<std::vector<int32_t>, util::Error> GetPIDs(const std::string& id) override;
  util::Error Prefetch() override;
  util::Error PrefetchListed(const std::vector<std::string>& ids) override;

  // The cgroup paths of a snapshot's container (for the metrics collector).
  std::expected<CgroupPaths, util::Error> GetCgroupPaths(const std::string& id);
  const Roots& roots() const;

 private:
  struct Bundle {
    std::shared_ptr<const ContainerMetrics> metrics;
    std::shared_ptr<const ContainerLimits> limits;
    int64_t startTime = 0;
    int pid = 0;
    CgroupPaths paths;
    std::vector<InterfaceNetStats> net;
  };
  using Snapshot = std::map<std::string, Bundle>;
  std::shared_ptr<const Snapshot> snapshot() const;

  DockerGetter docker_;
  mutable std::once_flag rootsOnce_;
  mutable Roots roots_;
  util::Mutex prefetchMu_;  // serialises refreshes
  mutable util::SharedMutex containersMu_;
  std::shared_ptr<const Snapshot> containers_ GUARDED_BY(containersMu_);
};

// The default route of /proc/net/route: (interface, gateway address).
std::expected<std::pair<std::string, std::string>, util::Error> DefaultRoute(const Roots& roots);

}  // namespace kelvane::containers::cgroups
