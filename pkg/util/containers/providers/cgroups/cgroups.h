// The container provider of this build: the engine's list with cached
// inspections, and every figure from the container's cgroup files (v1, or
// the unified hierarchy on a v2-only host),
// found through /proc/<pid>/cgroup of its main process, and from /proc.
// One snapshot per Prefetch; the lookups answer from it. A container's
// processes are every host process whose cgroup is the container's.
//
//   containers::Register(std::make_shared<cgroups::Provider>(nullptr, rootsFromTheConfiguration));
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
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/util/containers/model.h"
#include "pkg/util/docker/docker.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"
#include "platform/sysinfo/sysinfo.h"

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
// kernel memory and CPU shares on v2), stays empty.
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
  // v2 only: memory.swap.current and memory.swap.max (the swap alone, not
  // memory and swap as v1's memsw figures; "max": UINT64_MAX).
  U64 swapUsage, swapLimit;
  bool hasSwap = false;
  uint64_t memswUsage = 0;
  bool hasIO = false;
  // "major:minor" -> (read, write)
  std::map<std::string, std::pair<uint64_t, uint64_t>> ioBytes, ioOps;
};

// Where the host's process table and cgroup hierarchy are read (`proc`,
// `cgroup`): the host's roots. In the agent's container they are the
// host's folders mounted under /host. The program hands them over from its
// configuration (`config::ContainerRoots`).
using Roots = platform::sysinfo::Roots;

// What one run may read of the host's folders, whatever they hold.
struct WalkBounds {
  size_t processFiles = 1 << 16;   // <proc>/<pid>/cgroup files of the pass over the host's processes
  size_t processBytes = 32 << 20;  // bytes read from them
  size_t fdEntries = 1 << 22;      // descriptors counted in <proc>/<pid>/fd
  size_t searchFolders = 20000;    // folders listed by the searches for cgroup folders
  size_t searchEntries = 1 << 20;  // entries read from them
  size_t searchBytes = 16 << 20;   // what the folders they keep take (each its name and kSearchEntryBytes)
};
// What a search charges to keep a folder besides its name: its entries in
// the search's tables.
inline constexpr size_t kSearchEntryBytes = 128;

// What a run's walks read; `cut` counts the walks a bound stopped.
struct WalkCounts {
  size_t processFiles = 0, processBytes = 0, fdEntries = 0, searchFolders = 0, searchEntries = 0, searchBytes = 0;
  size_t fdFolders = 0;       // <proc>/<pid>/fd folders opened
  size_t searchesMissed = 0;  // searches that found no folder (each remembered for the run)
  size_t cut = 0;
};

// The host's folders as one reader sees them over its runs (a listing, a
// round of the metrics collector): the container's cgroup folders, its
// figures, its processes and their open files. One caller at a time.
//
// A path read from inside a cgroup namespace (the agent's container on a
// v2 node) is relative to the namespace's root, and starts with "/.." for
// every other container: "/../docker-<id>.scope". Its folder is searched
// for under the hierarchy: the prefix found is kept for every later path;
// a path not found is remembered, and not searched for again, until the
// next run; the folders a run's searches listed are listed once a run.
// Every walk draws on the run's bounds; a walk that reaches one stops, is
// counted and is logged (once a run for each bound).
class HostReader {
 public:
  explicit HostReader(Roots roots, WalkBounds bounds = {});

  const Roots& roots() const { return roots_; }
  // A new run: the misses and the process pass of the last one are
  // forgotten, its counts start again from 0.
  void NewRun();
  const WalkCounts& counts() const { return counts_; }

  // The folder of `controller` for `paths`, or "" when it does not exist.
  std::string ControllerDir(const CgroupPaths& paths, const std::string& controller);
  // The cgroup's folder in the unified hierarchy when the host has no v1
  // controller for it (a v2-only host), else "".
  std::string UnifiedDir(const CgroupPaths& paths);
  CgroupStats ReadStats(const CgroupPaths& paths);
  // The processes, by the proc root's IDs, whose cgroup is `paths`' (that
  // of the first of the pids, memory and cpuacct controllers the paths
  // name, else the unified one); `mainPid` (when above 0) always among
  // them. A reader in the proc root's PID namespace reads the cgroup's
  // cgroup.procs. Any other (cgroup.procs numbers their processes 0, or
  // its own ones) finds them in one pass over the host's processes, made at
  // the first call of a run for every later one.
  std::vector<int32_t> Pids(const CgroupPaths& paths, int mainPid = 0);
  // The descriptors open in `pids`; empty when none could be counted, or
  // when the run's bound stopped the count. Each process's descriptors are
  // counted once a run, however many containers name it.
  std::optional<uint64_t> OpenFiles(const std::vector<int32_t>& pids);

 private:
  struct Listing;  // the folders a run's searches listed under one base
  std::string cgroupDir(const std::string& base, const std::string& path);
  std::optional<std::string> findPrefix(const std::string& base, const std::string& rest);
  bool listNext(const std::string& base, Listing& l);
  void scanProcesses();
  bool countOpenFiles(int32_t pid, std::optional<uint64_t>& n);
  std::optional<std::vector<int32_t>> cgroupProcs(const CgroupPaths& paths);
  void cut(size_t& warnedRun, const char* what, size_t bound);

  Roots roots_;
  WalkBounds bounds_;
  WalkCounts counts_;
  size_t run_ = 1;
  // The run in which each bound was last logged.
  size_t processFilesWarned_ = 0, processBytesWarned_ = 0, fdWarned_ = 0, foldersWarned_ = 0, entriesWarned_ = 0,
         bytesWarned_ = 0;
  std::map<std::string, std::string> prefixes_;               // base and the "/.." count -> prefix, kept
  std::set<std::string> misses_;                              // base and path, this run
  std::map<std::string, std::shared_ptr<Listing>> listings_;  // by base, this run
  std::optional<bool> procRootsNamespace_;                    // the reader is in the proc root's PID namespace
  bool scanned_ = false;
  bool searchBytesFull_ = false;  // this run's searches keep no more folders
  // "<controller>\n<path>" -> processes, from this run's pass.
  std::unordered_map<std::string, std::vector<int32_t>> processes_;
  // pid -> its descriptors counted this run (empty: its folder could not be
  // opened).
  std::unordered_map<int32_t, std::optional<uint64_t>> openFiles_;
};

// One-shot readers (a HostReader of their own, for one call).
std::string ControllerDir(const Roots& roots, const CgroupPaths& paths, const std::string& controller);
std::string UnifiedDir(const Roots& roots, const CgroupPaths& paths);
CgroupStats ReadCgroupStats(const Roots& roots, const CgroupPaths& paths);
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
  // Called once, at the provider's first use: the program registers the
  // provider before it loads its configuration.
  using RootsSource = std::function<Roots()>;
  // `docker` null: the shared engine client.
  Provider(DockerGetter docker, RootsSource roots);
  Provider(DockerGetter docker, Roots roots);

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
    std::vector<int32_t> pids;
    std::vector<InterfaceNetStats> net;
  };
  using Snapshot = std::map<std::string, Bundle>;
  std::shared_ptr<const Snapshot> snapshot() const;

  Bundle inspected(docker::DockerUtil& du, const std::string& id, const std::map<std::string, std::string>& devices)
      REQUIRES(prefetchMu_);

  DockerGetter docker_;
  RootsSource rootsSource_;
  mutable std::once_flag rootsOnce_;
  mutable Roots roots_;
  util::Mutex prefetchMu_;  // serialises refreshes
  std::unique_ptr<HostReader> reader_ GUARDED_BY(prefetchMu_);
  mutable util::SharedMutex containersMu_;
  std::shared_ptr<const Snapshot> containers_ GUARDED_BY(containersMu_);
};

// The default route of /proc/net/route: (interface, gateway address).
std::expected<std::pair<std::string, std::string>, util::Error> DefaultRoute(const Roots& roots);

}  // namespace kelvane::containers::cgroups
