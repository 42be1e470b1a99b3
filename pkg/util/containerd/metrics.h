// The cgroups (v1) payload of a task's metrics envelope, decoded into the
// figures the metrics collector converts. Sections the payload lacks stay
// absent.
//
//   auto m = containerd::DecodeTaskMetrics(metric.TypeURL, metric.Data);
//   if (m && m->cpu) ... m->cpu->total ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::containerd {

struct CgroupCPU {
  bool hasUsage = false;
  uint64_t total = 0, kernel = 0, user = 0;
  bool hasThrottling = false;
  uint64_t periods = 0, throttledPeriods = 0, throttledTime = 0;
};

struct CgroupMemoryEntry {
  uint64_t limit = 0, usage = 0, max = 0, failcnt = 0;
};

struct CgroupMemory {
  uint64_t cache = 0, rss = 0;
  std::optional<CgroupMemoryEntry> usage, swap, kernel;
};

struct CgroupBlkIOEntry {
  std::string op, device;
  uint64_t major = 0, minor = 0, value = 0;
};

struct CgroupNetwork {
  std::string name;
  uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
};

struct CgroupV1Metrics {
  std::optional<CgroupCPU> cpu;
  std::optional<CgroupMemory> memory;
  bool hasBlkio = false;
  std::vector<CgroupBlkIOEntry> ioServiceBytes, ioServiced;
  std::optional<uint64_t> pidsCurrent, pidsLimit;
  std::vector<CgroupNetwork> network;
};

inline constexpr std::string_view kCgroupV1MetricsType = "io.containerd.cgroups.v1.Metrics";

// "can't convert the metrics data (type %s)" for another payload type;
// "cannot decode ..." for bytes that do not decode.
std::expected<CgroupV1Metrics, util::Error> DecodeTaskMetrics(std::string_view typeURL, std::string_view data);

}  // namespace kelvane::containerd
