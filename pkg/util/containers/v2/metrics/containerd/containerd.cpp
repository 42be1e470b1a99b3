/*
 * Answers a container's resource and network queries from the task metrics containerd reports.
 * Both queries go through fetch, which returns a cached TaskStats or asks the daemon, decodes the
 * payload and caches it, so the two can share one scrape. The payload's variant then picks the
 * path: ConvertLinux or ConvertLinuxV2 for the figures, and for SumNetwork either the v1 message's
 * own network list or the interfaces stored beside a v2 payload. Register offers the collector to
 * the provider, which builds it through the given factory.
 */
#include "pkg/util/containers/v2/metrics/containerd/containerd.h"

#include <algorithm>
#include <thread>

#include "pkg/config/features.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containers::metrics::containerd {

namespace cd = kelvane::containerd;

namespace {

// Bounds reuse whatever the caller passes: with a cacheValidity of 60 s, an entry is still gone
// after 10 s.
constexpr auto kCacheLifetime = std::chrono::seconds(10);

// The result always holds a value: a 0 in the message becomes 0, not an absent figure, so callers
// first test that the section is there.
std::optional<double> D(uint64_t v) { return static_cast<double>(v); }

// CPU time in nanoseconds the container could have used over elapsed. Quota 50000 and period
// 100000 over 10 s give 0.5 * 1e10 = 5e9. Without a positive quota, or with a period of 0, the
// host's CPUs are the bound: four of them give 4e10.
std::optional<double> CPULimit(util::Duration elapsed, int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs) {
  const double ns = static_cast<double>(elapsed.count());
  // A creation time at or after now, as clock skew can produce, gives no limit instead of a zero
  // or negative one.
  if (ns <= 0) return std::nullopt;
  if (cpuPeriod != 0 && cpuQuota > 0) return static_cast<double>(cpuQuota) / static_cast<double>(cpuPeriod) * ns;
  return static_cast<double>(hostCPUs) * ns;
}

std::string DeviceKey(uint64_t major, uint64_t minor) { return std::to_string(major) + ":" + std::to_string(minor); }

// Derives the totals from the per-device records, so it has to run after the last device is filled
// in. A figure a device lacks counts as 0, and with no devices at all the totals are 0, not
// absent.
void SumDevices(provider::ContainerIOStats& io) {
  double rb = 0, wb = 0, ro = 0, wo = 0;
  for (const auto& [_, x] : io.Devices) {
    rb += x.ReadBytes.value_or(0);
    wb += x.WriteBytes.value_or(0);
    ro += x.ReadOperations.value_or(0);
    wo += x.WriteOperations.value_or(0);
  }
  io.ReadBytes = rb;
  io.WriteBytes = wb;
  io.ReadOperations = ro;
  io.WriteOperations = wo;
}

// A v2 task's interfaces: its first process's network namespace.
std::optional<std::vector<InterfaceNetStats>> TaskInterfaces(cd::ContainerdUtil& client, const cd::Container& co,
                                                             const cgroups::Roots& roots) {
  // A failure here is only logged: fetch stores the nullopt, and the CPU, memory and IO figures of
  // the same scrape stay usable.
  auto pids = client.TaskPids(co);
  if (!pids || pids->empty()) {
    log::Debugf("No process to read the network of container %s from: %v", co.ID,
                pids ? util::Error("the task has no process") : pids.error());
    return std::nullopt;
  }
  return cgroups::ReadNetDev(roots, static_cast<int>(pids->front().Pid));
}

}  // namespace

// Each error returns before lastScrapeNs_ and the cache are written, so a failed scrape leaves
// both as they were and the next call tries again.
std::expected<std::shared_ptr<const TaskStats>, util::Error> Collector::fetch(const std::string& id,
                                                                              util::Duration validity) {
  const std::string key = "containerd-stats-" + id;
  auto& c = cache::SharedCache();
  const int64_t now = util::Now().time_since_epoch().count();
  // Both sides are in nanoseconds. With a validity of 0 this holds only if the clock has not
  // advanced since the last scrape, so such a call normally goes to the daemon.
  if (now <= lastScrapeNs_.load() + validity.count()) {
    // A recent scrape does not promise an entry for this id, as lastScrapeNs_ is shared by all
    // containers of the collector; a miss falls through to the daemon.
    if (auto hit = c.Get(key)) {
      if (const auto* v = std::any_cast<std::shared_ptr<const TaskStats>>(&*hit)) {
        log::Debugf("Got containerd stats from cache for container %s", id);
        return *v;
      }
    }
  }
  auto co = client_->LoadContainer(id);
  if (!co) return std::unexpected(util::Errorf("could not get container with ID %s: %s", id, co.error()));
  auto metric = client_->TaskMetrics(*co);
  if (!metric)
    return std::unexpected(util::Errorf("could not get metrics for container with ID %s: %s", id, metric.error()));
  auto decoded = cd::DecodeTaskMetrics(metric->TypeURL, metric->Data);
  if (!decoded) {
    return std::unexpected(util::Errorf("could not convert the metrics data from container with ID %s: %s", id,
                                        decoded.error()));
  }
  auto stats = std::make_shared<TaskStats>();
  stats->payload = std::move(*decoded);
  // The test looks at stats->payload because decoded has been moved from. Reading the interfaces
  // here keeps them from the same scrape as the payload they are cached with.
  if (std::holds_alternative<cd::CgroupV2Metrics>(stats->payload)) stats->net = TaskInterfaces(*client_, *co, roots_);
  // The pointer to const is more than protection of the shared value: std::any_cast matches the
  // exact type, so caching a shared_ptr<TaskStats> would make each lookup above miss.
  std::shared_ptr<const TaskStats> out = std::move(stats);
  // The time was taken before the daemon was asked, so the duration of those calls counts towards
  // the validity.
  lastScrapeNs_.store(now);
  c.Set(key, out, kCacheLifetime);
  return out;
}

// Works section by section: one the message does not have leaves its record absent, so a reader
// can tell "not reported" from 0.
provider::ContainerStats ConvertLinux(const cd::CgroupV1Metrics& m, util::Duration elapsed, int64_t cpuQuota,
                                      uint64_t cpuPeriod, unsigned hostCPUs) {
  provider::ContainerStats s;
  s.Timestamp = util::Now();
  if (m.cpu) {
    provider::ContainerCPUStats c;
    if (m.cpu->hasUsage) {
      c.Total = D(m.cpu->total);
      c.System = D(m.cpu->kernel);
      c.User = D(m.cpu->user);
    }
    if (m.cpu->hasThrottling) {
      c.ThrottledPeriods = D(m.cpu->throttledPeriods);
      c.ThrottledTime = D(m.cpu->throttledTime);
    }
    c.Limit = CPULimit(elapsed, cpuQuota, cpuPeriod, hostCPUs);
    s.CPU = c;
  }
  if (m.memory) {
    provider::ContainerMemStats mem;
    mem.RSS = D(m.memory->rss);
    mem.Cache = D(m.memory->cache);
    // Usage and limit come from one sub-entry, so they are present or absent together, while RSS
    // and cache are set whenever the memory section is.
    if (m.memory->usage) {
      mem.UsageTotal = D(m.memory->usage->usage);
      mem.Limit = D(m.memory->usage->limit);
    }
    if (m.memory->kernel) mem.KernelMemory = D(m.memory->kernel->usage);
    if (m.memory->swap) mem.Swap = D(m.memory->swap->usage);
    s.Memory = mem;
  }
  if (m.hasBlkio) {
    provider::ContainerIOStats io;
    auto dev = [](const cd::CgroupBlkIOEntry& e) { return DeviceKey(e.major, e.minor); };
    for (const auto& e : m.ioServiceBytes) {
      // The device is recorded before its operation is looked at. One with only a "Total" entry
      // therefore appears without figures and adds 0 to the sums; taking "Total" as well would
      // count reads and writes twice.
      auto& x = io.Devices[dev(e)];
      if (e.op == "Read") x.ReadBytes = static_cast<double>(e.value);
      if (e.op == "Write") x.WriteBytes = static_cast<double>(e.value);
    }
    for (const auto& e : m.ioServiced) {
      // The same "major:minor" key joins these operation counts to the byte counts above, in
      // whichever list a device appears first.
      auto& x = io.Devices[dev(e)];
      if (e.op == "Read") x.ReadOperations = static_cast<double>(e.value);
      if (e.op == "Write") x.WriteOperations = static_cast<double>(e.value);
    }
    SumDevices(io);
    s.IO = io;
  }
  if (m.pidsCurrent) {
    provider::ContainerPIDStats p;
    p.ThreadCount = static_cast<double>(*m.pidsCurrent);
    // A limit of 0 is left absent, not reported as room for no threads.
    if (m.pidsLimit && *m.pidsLimit > 0) p.ThreadLimit = static_cast<double>(*m.pidsLimit);
    s.PID = p;
  }
  return s;
}

// Follows the same rule of absent sections as ConvertLinux, but a section's own figures are mostly
// plain numbers here, so they are all set once the section is there.
provider::ContainerStats ConvertLinuxV2(const cd::CgroupV2Metrics& m, util::Duration elapsed, int64_t cpuQuota,
                                        uint64_t cpuPeriod, unsigned hostCPUs) {
  provider::ContainerStats s;
  s.Timestamp = util::Now();
  if (m.cpu) {
    provider::ContainerCPUStats c;
    // The message counts in microseconds and the records in nanoseconds: 3123456 becomes
    // 3123456000.
    c.Total = D(m.cpu->usageUsec * 1000);
    c.System = D(m.cpu->systemUsec * 1000);
    c.User = D(m.cpu->userUsec * 1000);
    c.ElapsedPeriods = D(m.cpu->nrPeriods);
    c.ThrottledPeriods = D(m.cpu->nrThrottled);
    c.ThrottledTime = D(m.cpu->throttledUsec * 1000);
    c.Limit = CPULimit(elapsed, cpuQuota, cpuPeriod, hostCPUs);
    s.CPU = c;
  }
  // The unified hierarchy has no soft limit and no separate kernel figure:
  // those stay absent.
  if (m.memory) {
    provider::ContainerMemStats mem;
    mem.UsageTotal = D(m.memory->usage);
    mem.Limit = D(m.memory->usageLimit);
    mem.RSS = D(m.memory->anon);
    mem.Cache = D(m.memory->file);
    mem.Swap = D(m.memory->swapUsage);
    if (m.memoryEventsMax) mem.OOMEvents = D(*m.memoryEventsMax);
    s.Memory = mem;
  }
  if (m.hasIO) {
    provider::ContainerIOStats io;
    for (const auto& e : m.io) {
      // One entry carries all four figures of a device, so nothing has to be matched by operation
      // name as in v1.
      auto& x = io.Devices[DeviceKey(e.major, e.minor)];
      x.ReadBytes = static_cast<double>(e.rbytes);
      x.WriteBytes = static_cast<double>(e.wbytes);
      x.ReadOperations = static_cast<double>(e.rios);
      x.WriteOperations = static_cast<double>(e.wios);
    }
    SumDevices(io);
    s.IO = io;
  }
  if (m.pidsCurrent) {
    provider::ContainerPIDStats p;
    p.ThreadCount = static_cast<double>(*m.pidsCurrent);
    if (m.pidsLimit && *m.pidsLimit > 0) p.ThreadLimit = static_cast<double>(*m.pidsLimit);
    s.PID = p;
  }
  return s;
}

// Only the metrics can come from the cache. The container, its spec and its process list are asked
// for on each call, even after a cache hit, and a failure of any of them fails the whole query.
std::expected<std::optional<provider::ContainerStats>, util::Error> Collector::GetContainerStats(
    const std::string& id, util::Duration cacheValidity) {
  auto m = fetch(id, cacheValidity);
  if (!m) return std::unexpected(m.error());
  auto co = client_->LoadContainer(id);
  if (!co) return std::unexpected(util::Errorf("could not get container with ID %s: %s", id, co.error()));
  auto spec = client_->GetSpec(*co);
  if (!spec) return std::unexpected(util::Errorf("could not retrieve OCI Spec from container with ID %s: %s", id, spec.error()));
  auto pids = client_->TaskPids(*co);
  if (!pids) {
    return std::unexpected(util::Errorf("could not retrieve the processes of the container with ID %s: %s", id,
                                        pids.error()));
  }
  // hardware_concurrency may return 0 when the count is unknown, which would turn the limit of a
  // container without a quota into 0.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  auto elapsed = std::chrono::duration_cast<util::Duration>(util::Now() - co->CreatedAt);
  const auto* v1 = std::get_if<cd::CgroupV1Metrics>(&(*m)->payload);
  provider::ContainerStats s =
      v1 ? ConvertLinux(*v1, elapsed, spec->CPUQuota, spec->CPUPeriod, cpus)
         : ConvertLinuxV2(std::get<cd::CgroupV2Metrics>((*m)->payload), elapsed, spec->CPUQuota, spec->CPUPeriod, cpus);
  // The open files have their place in the IO record, so without an IO section they are not
  // counted.
  if (s.IO) {
    double files = 0;
    for (const auto& p : *pids) {
      auto n = cgroups::CountFDs(roots_, static_cast<int>(p.Pid));
      // A process can exit between the listing and this count. It is skipped, and the sum covers
      // the processes that could be read.
      if (!n) {
        log::Debugf("Failed to get file desc length for pid %d: %s", p.Pid, n.error());
        continue;
      }
      files += *n;
    }
    s.IO->OpenFiles = files;
  }
  return s;
}

namespace {

// Sums the interfaces and renames them through networks. With {"eth0": "bridge"}, eth0 is reported
// as "bridge", while an interface the map does not know keeps its own name.
provider::ContainerNetworkStats SumNetwork(const std::vector<InterfaceNetStats>& list,
                                           const std::map<std::string, std::string>& networks) {
  provider::ContainerNetworkStats out;
  double bs = 0, br = 0, ps = 0, pr = 0;
  for (const auto& n : list) {
    auto it = networks.find(n.NetworkName);
    out.Interfaces[it == networks.end() ? n.NetworkName : it->second] =
        provider::InterfaceNetStats{static_cast<double>(n.BytesSent), static_cast<double>(n.BytesRcvd),
                                    static_cast<double>(n.PacketsSent), static_cast<double>(n.PacketsRcvd)};
    bs += static_cast<double>(n.BytesSent);
    br += static_cast<double>(n.BytesRcvd);
    ps += static_cast<double>(n.PacketsSent);
    pr += static_cast<double>(n.PacketsRcvd);
  }
  out.BytesSent = bs;
  out.BytesRcvd = br;
  out.PacketsSent = ps;
  out.PacketsRcvd = pr;
  return out;
}

// Brings the v1 list into the type ReadNetDev yields, so that SumNetwork serves both versions;
// transmitted counts become sent, received ones rcvd.
std::vector<InterfaceNetStats> FromV1(const std::vector<cd::CgroupNetwork>& list) {
  std::vector<InterfaceNetStats> out;
  out.reserve(list.size());
  for (const auto& n : list) {
    InterfaceNetStats i;
    i.NetworkName = n.name;
    i.BytesSent = n.txBytes;
    i.BytesRcvd = n.rxBytes;
    i.PacketsSent = n.txPackets;
    i.PacketsRcvd = n.rxPackets;
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace

std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> Collector::GetContainerNetworkStats(
    const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) {
  auto m = fetch(id, cacheValidity);
  if (!m) return std::unexpected(m.error());
  if (const auto* v1 = std::get_if<cd::CgroupV1Metrics>(&(*m)->payload))
    return SumNetwork(FromV1(v1->network), networks);
  // A v2 task whose processes could not be read gives success without a record, which differs both
  // from an error and from interfaces with no traffic.
  if (!(*m)->net) return std::optional<provider::ContainerNetworkStats>();
  return SumNetwork(*(*m)->net, networks);
}

// The factory keeps roots and calls it only after the feature check and the client lookup have
// succeeded.
void Register(std::function<cgroups::Roots()> roots) {
  provider::GetProvider().RegisterCollector(provider::CollectorMetadata{
      "containerd",
      1,
      {"containerd"},
      [roots = std::move(roots)]() -> std::expected<std::shared_ptr<provider::Collector>, util::Error> {
        if (!config::IsFeaturePresent(config::kContainerd)) return std::unexpected(provider::ErrPermaFail());
        auto cu = cd::GetContainerdUtil();
        if (!cu) return std::unexpected(provider::ConvertRetrierErr(cu.error()));
        // The collector holds the client as a plain pointer and does not delete it, so the client
        // has to outlive the collector.
        return std::make_shared<Collector>(*cu, roots());
      }});
}

}  // namespace kelvane::containers::metrics::containerd
