/*
 * Answers for a container's figures out of the statistics of its whole ECS task. Both getters go
 * through fetch, which takes the container from the shared cache or asks the metadata client once
 * and caches every container in the answer; the result is then reshaped into the provider's
 * records. Register only hands over a factory, and the feature check and the client wait until the
 * provider runs it.
 */
#include "pkg/util/containers/v2/metrics/ecsfargate/ecsfargate.h"

#include "pkg/config/features.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containers::metrics::ecsfargate {

namespace {
// Bounds the age of an entry whatever the caller allows: with a validity of 60 s, a request after
// 11 s still goes to the API.
constexpr auto kECSStatsLifetime = std::chrono::seconds(10);

// The kind must match exactly, case included, so "read" does not count as "Read". Without a match
// the sum is 0, not absent.
double SumOps(const std::vector<ecs::v2::OPStat>& stats, std::string_view kind) {
  double sum = 0;
  for (const auto& s : stats) {
    if (s.Kind == kind) sum += static_cast<double>(s.Value);
  }
  return sum;
}
}  // namespace

std::expected<std::shared_ptr<const ecs::v2::ContainerStats>, util::Error> Collector::fetch(const std::string& id,
                                                                                           util::Duration validity) {
  using Ptr = std::shared_ptr<const ecs::v2::ContainerStats>;
  auto& c = cache::SharedCache();
  const int64_t now = util::Now().time_since_epoch().count();
  // One scrape time serves the whole task, as one answer fills all entries. With a scrape at 100 s
  // and a validity of 5 s, a call at 104 s may use the cache and one at 106 s may not. The initial
  // 0 lies so far back that the first call goes to the client.
  if (now <= lastScrapeNs_.load() + validity.count()) {
    if (auto hit = c.Get("ecs-stats-" + id)) {
      // The pointer form of any_cast yields null for another type instead of throwing, so such an
      // entry counts as a miss.
      if (const auto* v = std::any_cast<Ptr>(&*hit)) {
        log::Debugf("Got ecs stats from cache for container %s", id);
        return *v;
      }
    }
  }
  auto all = client_->GetTaskContainerStats(util::Background());
  if (!all) return std::unexpected(util::Errorf("failed to get container stats for %s: %w", id, all.error()));
  Ptr mine;
  for (auto& [cid, stats] : *all) {
    // The const in the type matters: the entry must be stored as exactly the Ptr that the cast
    // above asks for, or it would never be found again.
    auto p = std::make_shared<const ecs::v2::ContainerStats>(std::move(stats));
    c.Set("ecs-stats-" + cid, p, kECSStatsLifetime);
    if (cid == id) mine = p;
  }
  // Set after the entries are stored, and before the check for the wanted container: an ID the
  // task does not know leaves the scrape valid for the others.
  lastScrapeNs_.store(util::Now().time_since_epoch().count());
  if (!mine) {
    return std::unexpected(util::Errorf("failed to get container stats for %s: %w", id,
                                        util::Errorf("Failed to retrieve container stats for id: %s", id)));
  }
  log::Debugf("Got ecs stats from ECS API for container %s", id);
  return mine;
}

// Fills CPU, memory and I/O even where the source holds zeros, and leaves PID absent. The
// timestamp is the moment of conversion, also for figures from the cache.
provider::ContainerStats ConvertStats(const ecs::v2::ContainerStats& s) {
  provider::ContainerStats out;
  out.Timestamp = util::Now();
  provider::ContainerCPUStats cpu;
  cpu.Total = static_cast<double>(s.CPU.Usage.Total);
  cpu.System = static_cast<double>(s.CPU.Usage.Kernelmode);
  cpu.User = static_cast<double>(s.CPU.Usage.Usermode);
  out.CPU = cpu;
  provider::ContainerMemStats mem;
  mem.UsageTotal = static_cast<double>(s.Memory.Usage);
  mem.Limit = static_cast<double>(s.Memory.Limit);
  mem.RSS = static_cast<double>(s.Memory.Details.RSS);
  mem.Cache = static_cast<double>(s.Memory.Details.Cache);
  out.Memory = mem;
  provider::ContainerIOStats io;
  io.ReadBytes = SumOps(s.IO.BytesPerDeviceAndKind, "Read");
  io.WriteBytes = SumOps(s.IO.BytesPerDeviceAndKind, "Write");
  io.ReadOperations = SumOps(s.IO.OPPerDeviceAndKind, "Read");
  io.WriteOperations = SumOps(s.IO.OPPerDeviceAndKind, "Write");
  out.IO = io;
  return out;
}

std::expected<std::optional<provider::ContainerStats>, util::Error> Collector::GetContainerStats(
    const std::string& id, util::Duration cacheValidity) {
  auto s = fetch(id, cacheValidity);
  if (!s) return std::unexpected(s.error());
  return ConvertStats(**s);
}

std::expected<std::optional<provider::ContainerNetworkStats>, util::Error> Collector::GetContainerNetworkStats(
    const std::string& id, util::Duration cacheValidity, const std::map<std::string, std::string>& networks) {
  auto s = fetch(id, cacheValidity);
  if (!s) return std::unexpected(s.error());
  provider::ContainerNetworkStats out;
  double bs = 0, br = 0, ps = 0, pr = 0;
  for (const auto& [name, n] : (*s)->Networks) {
    auto mapped = networks.find(name);
    // The fields are filled by position: sent before received, bytes before packets. An interface
    // without a mapping keeps its own name, and the totals below count it too.
    out.Interfaces[mapped == networks.end() ? name : mapped->second] = provider::InterfaceNetStats{
        static_cast<double>(n.TxBytes), static_cast<double>(n.RxBytes), static_cast<double>(n.TxPackets),
        static_cast<double>(n.RxPackets)};
    bs += static_cast<double>(n.TxBytes);
    br += static_cast<double>(n.RxBytes);
    ps += static_cast<double>(n.TxPackets);
    pr += static_cast<double>(n.RxPackets);
  }
  out.BytesSent = bs;
  out.BytesRcvd = br;
  out.PacketsSent = ps;
  out.PacketsRcvd = pr;
  return out;
}

void Register() {
  provider::GetProvider().RegisterCollector(provider::CollectorMetadata{
      "ecs_fargate", 0, {"docker", "containerd", "cri-o"},
      []() -> std::expected<std::shared_ptr<provider::Collector>, util::Error> {
        // A permanent failure makes the provider drop this candidate for good, so the feature must
        // be known by the time the first collector is asked for.
        if (!config::IsFeaturePresent(config::kECSFargate)) return std::unexpected(provider::ErrPermaFail());
        auto client = ecs::metadata::V2();
        if (!client) return std::unexpected(provider::ConvertRetrierErr(client.error()));
        return std::make_shared<Collector>(*client);
      }});
}

}  // namespace kelvane::containers::metrics::ecsfargate
