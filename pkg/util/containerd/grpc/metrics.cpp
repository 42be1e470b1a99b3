#include "pkg/util/containerd/grpc/grpc.h"
#include "pkg/util/containerd/metrics.h"

#include "containerd/cgroups_v1.pb.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containerd {

std::expected<CgroupV1Metrics, util::Error> DecodeCgroupV1Metrics(std::string_view typeURL, std::string_view data) {
  std::string_view name = typeURL.substr(typeURL.rfind('/') == std::string_view::npos ? 0 : typeURL.rfind('/') + 1);
  if (name != kCgroupV1MetricsType) {
    return std::unexpected(util::Errorf("can't convert the metrics data (type %s)", std::string(typeURL)));
  }
  io::containerd::cgroups::v1::Metrics m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(util::Error("cannot decode the cgroups metrics payload"));
  }
  CgroupV1Metrics out;
  if (m.has_cpu()) {
    CgroupCPU c;
    if (m.cpu().has_usage()) {
      c.hasUsage = true;
      c.total = m.cpu().usage().total();
      c.kernel = m.cpu().usage().kernel();
      c.user = m.cpu().usage().user();
    }
    if (m.cpu().has_throttling()) {
      c.hasThrottling = true;
      c.periods = m.cpu().throttling().periods();
      c.throttledPeriods = m.cpu().throttling().throttled_periods();
      c.throttledTime = m.cpu().throttling().throttled_time();
    }
    out.cpu = c;
  }
  if (m.has_memory()) {
    CgroupMemory mem;
    mem.cache = m.memory().cache();
    mem.rss = m.memory().rss();
    auto entry = [](const io::containerd::cgroups::v1::MemoryEntry& e) {
      return CgroupMemoryEntry{e.limit(), e.usage(), e.max(), e.failcnt()};
    };
    if (m.memory().has_usage()) mem.usage = entry(m.memory().usage());
    if (m.memory().has_swap()) mem.swap = entry(m.memory().swap());
    if (m.memory().has_kernel()) mem.kernel = entry(m.memory().kernel());
    out.memory = mem;
  }
  if (m.has_blkio()) {
    out.hasBlkio = true;
    auto copy = [](const auto& list, std::vector<CgroupBlkIOEntry>& to) {
      for (const auto& e : list) to.push_back(CgroupBlkIOEntry{e.op(), e.device(), e.major(), e.minor(), e.value()});
    };
    copy(m.blkio().io_service_bytes_recursive(), out.ioServiceBytes);
    copy(m.blkio().io_serviced_recursive(), out.ioServiced);
  }
  if (m.has_pids()) {
    out.pidsCurrent = m.pids().current();
    out.pidsLimit = m.pids().limit();
  }
  for (const auto& n : m.network()) {
    out.network.push_back(CgroupNetwork{n.name(), n.rx_bytes(), n.rx_packets(), n.tx_bytes(), n.tx_packets()});
  }
  return out;
}

}  // namespace kelvane::containerd

extern "C" std::expected<kelvane::containerd::CgroupV1Metrics, kelvane::util::Error>
kelvane_grpcmod_decode_task_metrics(std::string_view typeURL, std::string_view data) {
  return kelvane::containerd::DecodeCgroupV1Metrics(typeURL, data);
}
