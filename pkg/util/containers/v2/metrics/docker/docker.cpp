/*
 * Builds a Docker container's figures from the host's files instead of asking Docker for
 * statistics. Docker is asked only for the container's process id; from there fetch reads that
 * process's cgroup membership, the cgroup files, the open files and the network interfaces into
 * one RawStats and caches it. GetContainerStats and GetContainerNetworkStats both start from fetch
 * and convert their part of that value. The cgroup reader is shared by all containers, and
 * readerMu_ guards it together with the state that divides its use into rounds.
 */
#include "pkg/util/containers/v2/metrics/docker/docker.h"

#include <fstream>
#include <sstream>

#include "pkg/config/features.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containers::metrics::docker {

namespace {
// Bounds reuse even when a caller accepts older figures.
constexpr auto kCacheLifetime = std::chrono::seconds(10);
// A pause between two reads that ends a round over the containers.
constexpr auto kRoundGap = std::chrono::seconds(2);
}  // namespace

// roots is copied into roots_ and then moved into reader_. Members are initialised in the order of
// their declaration, so roots_ has to be declared before reader_ or it could copy a moved-from
// value.
Collector::Collector(Inspector inspect, cgroups::Roots roots, cgroups::WalkBounds bounds)
    : inspect_(std::move(inspect)), roots_(roots), reader_(std::move(roots), bounds) {}

cgroups::WalkCounts Collector::counts() {
  util::MutexLock lock(readerMu_);
  return reader_.counts();
}

// Holds readerMu_ throughout, so reads of different containers follow one another and lastRead_
// and round_ change together with the reader's run.
std::shared_ptr<RawStats> Collector::read(const std::string& id, int pid, const std::string& procCgroup) {
  util::MutexLock lock(readerMu_);
  // A round is one pass over the containers. Reading A, B, C and then A again starts a new run at
  // the second A, and so does a pause of more than 2 s since the last read ended. Without this a
  // single run would stretch over several passes.
  if (round_.contains(id) || util::Now() - lastRead_ > kRoundGap) {
    reader_.NewRun();
    round_.clear();
  }
  round_.insert(id);
  auto raw = std::make_shared<RawStats>();
  const cgroups::CgroupPaths paths = cgroups::ParseProcCgroup(procCgroup);
  raw->cgroup = reader_.ReadStats(paths);
  // The process list is needed first: the open files are counted over the processes found here.
  raw->pids = reader_.Pids(paths, pid);
  raw->openFiles = reader_.OpenFiles(raw->pids);
  lastRead_ = util::Now();
  return raw;
}

// Gives the host's memory in bytes, or 0 when it cannot be read, which ConvertStats takes as
// unknown. A line "MemTotal: 16384 kB" yields 16384 * 1024 = 16777216.
uint64_t HostMemTotal(const cgroups::Roots& roots) {
  std::ifstream in(roots.proc + "/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb * 1024;
  }
  return 0;
}

// Errors return before the cache and lastScrapeNs_ are written, so a failure is not remembered and
// the next call inspects the container again.
std::expected<std::shared_ptr<const RawStats>, util::Error> Collector::fetch(const std::string& id,
                                                                             util::Duration validity) {
  const std::string key = "docker-" + id;
  auto& c = cache::SharedCache();
  const int64_t now = util::Now().time_since_epoch().count();
  // With a validity of 0 this is true only if the clock has not advanced since the last scrape.
  const bool fresh = now <= lastScrapeNs_.load() + validity.count();
  if (fresh) {
    if (auto hit = c.Get(key)) {
      if (const auto* v = std::any_cast<std::shared_ptr<const RawStats>>(&*hit)) {
        log::Debugf("Got docker stats from cache for %s", id);
        return *v;
      }
    }
  }
  auto pid = inspect_(id);
  if (!pid) return std::unexpected(util::Errorf("failed to get container stats for %s: %w", id, pid.error()));
  std::string text;
  {
    std::ifstream in(roots_.proc + "/" + std::to_string(*pid) + "/cgroup");
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // The process may have exited since the inspection, in which case its cgroup file cannot be
  // opened and the text is empty. Going on would parse no cgroup paths at all.
  if (text.empty()) {
    return std::unexpected(util::Errorf("failed to get container stats for %s: %w", id,
                                        util::Errorf("no control groups for process %d", *pid)));
  }
  // Only this step takes the reader's lock; the inspection and the network file are read outside
  // it, so a slow Docker answer does not hold up other containers.
  auto raw = read(id, static_cast<int>(*pid), text);
  raw->net = cgroups::ReadNetDev(roots_, static_cast<int>(*pid));
  log::Debugf("Got docker stats from API for container %s", id);
  lastScrapeNs_.store(now);
  // Converted to a pointer to const before caching because the std::any_cast above matches that
  // exact type.
  std::shared_ptr<const RawStats> out = raw;
  c.Set(key, out, kCacheLifetime);
  return out;
}

// Makes the records from one reading. A record appears when its section was found, or, for IO and
// processes, when the process-based part alone gave something.
provider::ContainerStats ConvertStats(const RawStats& raw, uint64_t memTotal) {
  provider::ContainerStats s;
  s.Timestamp = util::Now();
  const auto& g = raw.cgroup;
  // A figure the files did not give stays absent: never a 0 in its place.
  auto d = [](const std::optional<uint64_t>& v) {
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
  };
  if (g.hasCPU) {
    provider::ContainerCPUStats c;
    c.Total = d(g.cpuUsageNs);
    c.System = d(g.cpuSystemNs);
    c.User = d(g.cpuUserNs);
    c.Shares = d(g.shares);
    c.ElapsedPeriods = d(g.nrPeriods);
    c.ThrottledPeriods = d(g.nrThrottled);
    c.ThrottledTime = d(g.throttledTimeNs);
    s.CPU = c;
  }
  if (g.hasMemory) {
    provider::ContainerMemStats m;
    m.UsageTotal = d(g.memUsage);
    if (g.memLimit) {
      uint64_t limit = *g.memLimit;
      // No container can use more than the host has, so a limit of 0 or above memTotal becomes
      // memTotal. On a host with 8 GiB a limit of 64 MiB stays as it is and one of 16 GiB becomes
      // 8 GiB. When memTotal is 0, the limit is passed on unchanged.
      if (memTotal > 0 && (limit == 0 || limit > memTotal)) limit = memTotal;
      m.Limit = static_cast<double>(limit);
    }
    m.Softlimit = d(g.memSoftLimit);
    m.KernelMemory = d(g.kmemUsage);
    auto get = [&](const char* k) -> std::optional<uint64_t> {
      auto it = g.memoryStat.find(k);
      if (it == g.memoryStat.end()) return std::nullopt;
      return it->second;
    };
    m.RSS = d(get("rss"));
    m.Cache = d(get("cache"));
    // On the unified hierarchy swap is a reading of its own; otherwise it is a line of the memory
    // statistics.
    m.Swap = g.unified ? d(g.swapUsage) : d(get("swap"));
    m.OOMEvents = d(g.memFailCnt);
    s.Memory = m;
  }
  // The open files are counted from the processes: a reading of their own.
  if (g.hasIO || raw.openFiles) {
    provider::ContainerIOStats io;
    if (g.hasIO) {
      // Summed as integers and converted once at the end. With hasIO set and no device listed the
      // totals are 0, whereas a record made only for the open files has no totals.
      uint64_t rb = 0, wb = 0, ro = 0, wo = 0;
      for (const auto& [dev, rw] : g.ioBytes) {
        io.Devices[dev].ReadBytes = static_cast<double>(rw.first);
        io.Devices[dev].WriteBytes = static_cast<double>(rw.second);
        rb += rw.first;
        wb += rw.second;
      }
      for (const auto& [dev, rw] : g.ioOps) {
        // Adds to the device entry the byte loop may have made; a device found in only one of the
        // two maps keeps the other pair absent.
        io.Devices[dev].ReadOperations = static_cast<double>(rw.first);
        io.Devices[dev].WriteOperations = static_cast<double>(rw.second);
        ro += rw.first;
        wo += rw.second;
      }
      io.ReadBytes = static_cast<double>(rb);
      io.WriteBytes = static_cast<double>(wb);
      io.ReadOperations = static_cast<double>(ro);
      io.WriteOperations = static_cast<double>(wo);
    }
    if (raw.openFiles) io.OpenFiles = static_cast<double>(*raw.openFiles);
    s.IO = io;
  }
  if (g.hasPids || !raw.pids.empty()) {
    provider::ContainerPIDStats pid;
    pid.PIDs.assign(raw.pids.begin(), raw.pids.end());
    pid.ThreadCount = d(g.pidsCurrent);
    pid.ThreadLimit = d(g.pidsLimit);
    s.PID = pid;
  }
  return s;
}

// The host's memory is read anew on each call and is not part of the cached value.
std::expected<std::optional<provider::ContainerStats>, util::Error> Collector::GetContainerStats(
    const std::string& id, util::Duration cacheValidity) {
  auto raw = fetch(id, cacheValidity);
  if (!raw) return std::unexpected(raw.error());
  return ConvertStats(**raw, HostMemTotal(roots_));
}

std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> Collector::GetContainerNetworkStats(
    const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) {
  auto raw = fetch(id, cacheValidity);
  if (!raw) return std::unexpected(raw.error());
  provider::ContainerNetworkStats out;
  double bs = 0, br = 0, ps = 0, pr = 0;
  for (const auto& i : (*raw)->net) {
    // An interface named in networks is reported under the mapped name, any other under its own;
    // the totals include both kinds.
    auto it = networks.find(i.NetworkName);
    const std::string name = it == networks.end() ? i.NetworkName : it->second;
    out.Interfaces[name] = provider::InterfaceNetStats{static_cast<double>(i.BytesSent), static_cast<double>(i.BytesRcvd),
                                                       static_cast<double>(i.PacketsSent),
                                                       static_cast<double>(i.PacketsRcvd)};
    bs += static_cast<double>(i.BytesSent);
    br += static_cast<double>(i.BytesRcvd);
    ps += static_cast<double>(i.PacketsSent);
    pr += static_cast<double>(i.PacketsRcvd);
  }
  out.BytesSent = bs;
  out.BytesRcvd = br;
  out.PacketsSent = ps;
  out.PacketsRcvd = pr;
  return out;
}

// Docker is not contacted here but in the factory, which gives up with ErrPermaFail when the
// feature is absent and converts a client error for the provider otherwise.
void Register(std::function<cgroups::Roots()> roots) {
  provider::GetProvider().RegisterCollector(provider::CollectorMetadata{
      "docker",
      1,
      {"docker"},
      [roots = std::move(roots)]() -> std::expected<std::shared_ptr<provider::Collector>, util::Error> {
        if (!config::IsFeaturePresent(config::kDocker)) return std::unexpected(provider::ErrPermaFail());
        auto du = kelvane::docker::GetDockerUtil();
        if (!du) return std::unexpected(provider::ConvertRetrierErr(du.error()));
        kelvane::docker::DockerUtil* d = *du;
        // The inspector keeps a plain pointer to the Docker client, which therefore has to outlive
        // the collector.
        return std::make_shared<Collector>(
            [d](const std::string& id) -> std::expected<int64_t, util::Error> {
              auto [ctx, cancel] = util::WithTimeout(util::Background(), d->QueryTimeout());
              auto co = d->Inspect(ctx, id, false);
              // Called before the result is looked at, so the timeout is released on the error
              // paths too.
              cancel();
              if (!co) return std::unexpected(co.error());
              // Docker reports pid 0 for a container that is not running. Stopping here gives a
              // clear error instead of a lookup of process 0 under the proc root.
              if (co->State.Pid <= 0) return std::unexpected(util::Errorf("container %s has no running process", id));
              return co->State.Pid;
            },
            roots());
      }});
}

}  // namespace kelvane::containers::metrics::docker
