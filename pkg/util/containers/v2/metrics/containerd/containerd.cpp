#include "pkg/util/containers/v2/metrics/containerd/containerd.h"

#include <algorithm>
#include <thread>

#include "platform/procfs/procfs.h"

#include "pkg/config/features.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containers::metrics::containerd {

namespace cd = kelvane::containerd;

namespace {

// fetch's answer on a v2-only host: the caller reads the cgroup files.
const util::Error& UnifiedHost() {
  static const util::Error e("the task's metrics are of the unified hierarchy");
  return e;
}

std::optional<double> CPULimit(util::Duration elapsed, int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs) {
  const double ns = static_cast<double>(elapsed.count());
  if (ns <= 0) return std::nullopt;
  if (cpuPeriod != 0 && cpuQuota > 0) return static_cast<double>(cpuQuota) / static_cast<double>(cpuPeriod) * ns;
  return static_cast<double>(hostCPUs) * ns;
}

}  // namespace

provider::ContainerStats ConvertUnified(const docker::RawStats& raw, uint64_t memTotal, util::Duration elapsed,
                                        int64_t cpuQuota, uint64_t cpuPeriod, unsigned hostCPUs) {
  provider::ContainerStats s = docker::ConvertStats(raw, memTotal);
  if (s.CPU) s.CPU->Limit = CPULimit(elapsed, cpuQuota, cpuPeriod, hostCPUs);
  return s;
}

std::expected<std::optional<provider::ContainerStats>, util::Error> Collector::unifiedStats(const std::string& id) {
  auto co = client_->LoadContainer(id);
  if (!co) return std::unexpected(util::Errorf("could not get container with ID %s: %s", id, co.error()));
  auto spec = client_->GetSpec(*co);
  if (!spec) return std::unexpected(util::Errorf("could not retrieve OCI Spec from container with ID %s: %s", id, spec.error()));
  auto pids = client_->TaskPids(*co);
  if (!pids || pids->empty()) {
    return std::unexpected(util::Errorf("could not retrieve the processes of the container with ID %s: %s", id,
                                        pids ? util::Error("no process") : pids.error()));
  }
  const int pid = static_cast<int>(pids->front().Pid);
  auto lines = platform::procfs::ReadWhole(roots_.proc + "/" + std::to_string(pid) + "/cgroup");
  if (!lines) return std::unexpected(util::Errorf("no control groups for process %d", pid));
  docker::RawStats raw;
  const cgroups::CgroupPaths paths = cgroups::ParseProcCgroup(*lines);
  raw.cgroup = cgroups::ReadCgroupStats(roots_, paths);
  raw.pids = cgroups::ReadCgroupPids(roots_, paths);
  for (int32_t p : raw.pids) {
    if (auto n = cgroups::CountFDs(roots_, p)) raw.openFiles += static_cast<uint64_t>(*n);
  }
  raw.net = cgroups::ReadNetDev(roots_, pid);
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  auto elapsed = std::chrono::duration_cast<util::Duration>(util::Now() - co->CreatedAt);
  return ConvertUnified(raw, docker::HostMemTotal(roots_), elapsed, spec->CPUQuota, spec->CPUPeriod, cpus);
}

std::expected<std::shared_ptr<const cd::CgroupV1Metrics>, util::Error> Collector::fetch(const std::string& id,
                                                                                      util::Duration validity) {
  const std::string key = "containerd-stats-" + id;
  auto& c = cache::SharedCache();
  const int64_t now = util::Now().time_since_epoch().count();
  if (now <= lastScrapeNs_.load() + validity.count()) {
    if (auto hit = c.Get(key)) {
      if (const auto* v = std::any_cast<std::shared_ptr<const cd::CgroupV1Metrics>>(&*hit)) {
        log::Debugf("Got containerd stats from cache for container %s", id);
        return *v;
      }
    }
  }
  auto co = client_->LoadContainer(id);
  if (!co) return std::unexpected(util::Errorf("could not get container with ID %s: %s", id, co.error()));
  auto metric = client_->TaskMetrics(*co);
  if (!metric) return std::unexpected(util::Errorf("could not get metrics for container with ID %s: %s", id, metric.error()));
  if (metric->TypeURL == kCgroupsV2MetricsType) return std::unexpected(UnifiedHost());
  auto decoded = cd::DecodeTaskMetrics(metric->TypeURL, metric->Data);
  if (!decoded) {
    return std::unexpected(util::Errorf("could not convert the metrics data from container with ID %s: %s", id,
                                        decoded.error()));
  }
  std::shared_ptr<const cd::CgroupV1Metrics> out = std::make_shared<cd::CgroupV1Metrics>(std::move(*decoded));
  lastScrapeNs_.store(now);
  c.Set(key, out, std::chrono::seconds(10));
  return out;
}

provider::ContainerStats ConvertLinux(const cd::CgroupV1Metrics& m, util::Duration elapsed, int64_t cpuQuota,
                                      uint64_t cpuPeriod, unsigned hostCPUs) {
  provider::ContainerStats s;
  s.Timestamp = util::Now();
  auto d = [](uint64_t v) { return std::optional<double>(static_cast<double>(v)); };
  if (m.cpu) {
    provider::ContainerCPUStats c;
    if (m.cpu->hasUsage) {
      c.Total = d(m.cpu->total);
      c.System = d(m.cpu->kernel);
      c.User = d(m.cpu->user);
    }
    if (m.cpu->hasThrottling) {
      c.ThrottledPeriods = d(m.cpu->throttledPeriods);
      c.ThrottledTime = d(m.cpu->throttledTime);
    }
    const double ns = static_cast<double>(elapsed.count());
    if (ns > 0) {
      if (cpuPeriod != 0 && cpuQuota > 0) {
        c.Limit = static_cast<double>(cpuQuota) / static_cast<double>(cpuPeriod) * ns;
      } else {
        c.Limit = static_cast<double>(hostCPUs) * ns;
      }
    }
    s.CPU = c;
  }
  if (m.memory) {
    provider::ContainerMemStats mem;
    mem.RSS = d(m.memory->rss);
    mem.Cache = d(m.memory->cache);
    if (m.memory->usage) {
      mem.UsageTotal = d(m.memory->usage->usage);
      mem.Limit = d(m.memory->usage->limit);
    }
    if (m.memory->kernel) mem.KernelMemory = d(m.memory->kernel->usage);
    if (m.memory->swap) mem.Swap = d(m.memory->swap->usage);
    s.Memory = mem;
  }
  if (m.hasBlkio) {
    provider::ContainerIOStats io;
    double rb = 0, wb = 0, ro = 0, wo = 0;
    auto dev = [](const cd::CgroupBlkIOEntry& e) { return std::to_string(e.major) + ":" + std::to_string(e.minor); };
    for (const auto& e : m.ioServiceBytes) {
      auto& x = io.Devices[dev(e)];
      if (e.op == "Read") x.ReadBytes = static_cast<double>(e.value);
      if (e.op == "Write") x.WriteBytes = static_cast<double>(e.value);
    }
    for (const auto& e : m.ioServiced) {
      auto& x = io.Devices[dev(e)];
      if (e.op == "Read") x.ReadOperations = static_cast<double>(e.value);
      if (e.op == "Write") x.WriteOperations = static_cast<double>(e.value);
    }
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

std::expected<std::optional<provider::ContainerStats>, util::Error> Collector::GetContainerStats(
    const std::string& id, util::Duration cacheValidity) {
  auto m = fetch(id, cacheValidity);
  if (!m && m.error().message() == UnifiedHost().message()) return unifiedStats(id);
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
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  auto elapsed = std::chrono::duration_cast<util::Duration>(util::Now() - co->CreatedAt);
  provider::ContainerStats s = ConvertLinux(**m, elapsed, spec->CPUQuota, spec->CPUPeriod, cpus);
  if (s.IO) {
    double files = 0;
    for (const auto& p : *pids) {
      auto n = containers::HasContainerImpl() ? containers::ContainerImpl().GetNumFileDescriptors(static_cast<int>(p.Pid))
                                              : std::expected<int, util::Error>(std::unexpected(util::Error("no provider")));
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

std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> Collector::GetContainerNetworkStats(
    const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) {
  auto m = fetch(id, cacheValidity);
  if (!m) return std::unexpected(m.error());
  provider::ContainerNetworkStats out;
  double bs = 0, br = 0, ps = 0, pr = 0;
  for (const auto& n : (*m)->network) {
    auto it = networks.find(n.name);
    out.Interfaces[it == networks.end() ? n.name : it->second] =
        provider::InterfaceNetStats{static_cast<double>(n.txBytes), static_cast<double>(n.rxBytes),
                                    static_cast<double>(n.txPackets), static_cast<double>(n.rxPackets)};
    bs += static_cast<double>(n.txBytes);
    br += static_cast<double>(n.rxBytes);
    ps += static_cast<double>(n.txPackets);
    pr += static_cast<double>(n.rxPackets);
  }
  out.BytesSent = bs;
  out.BytesRcvd = br;
  out.PacketsSent = ps;
  out.PacketsRcvd = pr;
  return out;
}

void Register() {
  provider::GetProvider().RegisterCollector(provider::CollectorMetadata{
      "containerd", 1, {"containerd"}, []() -> std::expected<std::shared_ptr<provider::Collector>, util::Error> {
        if (!config::IsFeaturePresent(config::kContainerd)) return std::unexpected(provider::ErrPermaFail());
        auto cu = cd::GetContainerdUtil();
        if (!cu) return std::unexpected(provider::ConvertRetrierErr(cu.error()));
        return std::make_shared<Collector>(*cu);
      }});
}

}  // namespace kelvane::containers::metrics::containerd
