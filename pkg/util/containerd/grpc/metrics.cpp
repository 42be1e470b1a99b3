/*
 * Turns the protobuf metrics of a containerd task into the agent's plain structs. The exported C
 * entry passes straight to DecodeCgroupMetrics, which picks the cgroup v1 or v2 message by type
 * name, parses the bytes and hands the message to FromV1 or FromV2. Both converters keep a section
 * that the daemon left out apart from one whose counters are zero.
 */
#include "pkg/util/containerd/grpc/grpc.h"
#include "pkg/util/containerd/metrics.h"

#include <limits>

#include "containerd/cgroups_v1.pb.h"
#include "containerd/cgroups_v2.pb.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containerd {

namespace {

CgroupV1Metrics FromV1(const io::containerd::cgroups::v1::Metrics& m) {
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
    // The braces fill the entry by position, so limit, usage, max and failcnt must stay in the
    // order of the struct's fields.
    auto entry = [](const io::containerd::cgroups::v1::MemoryEntry& e) {
      return CgroupMemoryEntry{e.limit(), e.usage(), e.max(), e.failcnt()};
    };
    if (m.memory().has_usage()) mem.usage = entry(m.memory().usage());
    if (m.memory().has_swap()) mem.swap = entry(m.memory().swap());
    if (m.memory().has_kernel()) mem.kernel = entry(m.memory().kernel());
    out.memory = mem;
  }
  if (m.has_blkio()) {
    // Set even when both lists below are empty, so that a reported section without entries differs
    // from a missing one.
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

CgroupV2Metrics FromV2(const io::containerd::cgroups::v2::Metrics& m) {
  CgroupV2Metrics out;
  if (m.has_pids()) {
    out.pidsCurrent = m.pids().current();
    out.pidsLimit = m.pids().limit();
  }
  if (m.has_cpu()) {
    const auto& c = m.cpu();
    // These times stay in microseconds, whereas the v1 CPU counters are nanoseconds: one second is
    // 1000000 here and 1000000000 in FromV1. Nothing is converted, so readers must know which
    // version they hold.
    out.cpu = CgroupV2CPU{c.usage_usec(), c.user_usec(),    c.system_usec(),
                          c.nr_periods(), c.nr_throttled(), c.throttled_usec()};
  }
  if (m.has_memory()) {
    const auto& x = m.memory();
    out.memory = CgroupV2Memory{x.anon(),  x.file(),        x.anon_thp(),   x.file_dirty(),
                                x.usage(), x.usage_limit(), x.swap_usage(), x.swap_limit()};
  }
  if (m.has_memory_events()) out.memoryEventsMax = m.memory_events().max();
  if (m.has_io()) {
    out.hasIO = true;
    for (const auto& e : m.io().usage()) {
      out.io.push_back(CgroupV2IOEntry{e.major(), e.minor(), e.rbytes(), e.wbytes(), e.rios(), e.wios()});
    }
  }
  return out;
}

// ParseFromArray takes an int, so the size is checked before the cast; 2147483648 bytes would
// otherwise turn negative. Empty data parses as a message with no sections.
template <class Message>
bool Parse(Message& m, std::string_view data) {
  return data.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         m.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

}  // namespace

std::expected<TaskMetricsPayload, util::Error> DecodeCgroupMetrics(std::string_view typeURL, std::string_view data) {
  const std::string_view name = TypeName(typeURL);
  if (name == kCgroupV1MetricsType) {
    io::containerd::cgroups::v1::Metrics m;
    if (!Parse(m, data)) return std::unexpected(util::Error("cannot decode the cgroups metrics payload"));
    return FromV1(m);
  }
  if (name == kCgroupV2MetricsType) {
    io::containerd::cgroups::v2::Metrics m;
    if (!Parse(m, data)) return std::unexpected(util::Error("cannot decode the cgroups v2 metrics payload"));
    return FromV2(m);
  }
  // Reports the full type URL, not just the name compared above.
  return std::unexpected(util::Errorf("can't convert the metrics data (type %s)", std::string(typeURL)));
}

}  // namespace kelvane::containerd

// C linkage keeps the symbol name unmangled so that it can be looked up by name. The parameters
// and the result are still C++ types, so both sides must be built with the same ABI and standard
// library.
extern "C" std::expected<kelvane::containerd::TaskMetricsPayload, kelvane::util::Error>
kelvane_grpcmod_decode_task_metrics(std::string_view typeURL, std::string_view data) {
  return kelvane::containerd::DecodeCgroupMetrics(typeURL, data);
}
