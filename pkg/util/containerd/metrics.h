// The Linux payloads of a task's metrics envelope, the cgroups v1 one or,
// on a node with only the unified hierarchy, the v2 one, decoded into the
// figures the metrics collector converts. Sections the payload lacks stay
// absent.
//
//   auto m = containerd::DecodeTaskMetrics(metric.TypeURL, metric.Data);
//   if (m) if (const auto* v1 = std::get_if<containerd::CgroupV1Metrics>(&*m); v1 && v1->cpu) ...
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// The v2 figures, in the units of the unified hierarchy's files
// (microseconds, bytes).
struct CgroupV2CPU {
  uint64_t usageUsec = 0, userUsec = 0, systemUsec = 0;
  uint64_t nrPeriods = 0, nrThrottled = 0, throttledUsec = 0;
};

struct CgroupV2Memory {
  uint64_t anon = 0, file = 0, anonThp = 0, fileDirty = 0;
  uint64_t usage = 0, usageLimit = 0, swapUsage = 0, swapLimit = 0;
};

struct CgroupV2IOEntry {
  uint64_t major = 0, minor = 0, rbytes = 0, wbytes = 0, rios = 0, wios = 0;
};

struct CgroupV2Metrics {
  std::optional<uint64_t> pidsCurrent, pidsLimit;
  std::optional<CgroupV2CPU> cpu;
  std::optional<CgroupV2Memory> memory;
  std::optional<uint64_t> memoryEventsMax;  // times the usage reached memory.max
  bool hasIO = false;
  std::vector<CgroupV2IOEntry> io;
};

using TaskMetricsPayload = std::variant<CgroupV1Metrics, CgroupV2Metrics>;

inline constexpr std::string_view kCgroupV1MetricsType = "io.containerd.cgroups.v1.Metrics";
inline constexpr std::string_view kCgroupV2MetricsType = "io.containerd.cgroups.v2.Metrics";

// The message name of a type URL: what follows its last "/"
// ("types.containerd.io/io.containerd.cgroups.v1.Metrics" and the bare name
// alike).
std::string_view TypeName(std::string_view typeURL);

// "can't convert the metrics data (type %s)" for another payload type;
// "cannot decode ..." for bytes that do not decode.
std::expected<TaskMetricsPayload, util::Error> DecodeTaskMetrics(std::string_view typeURL, std::string_view data);

}  // namespace kelvane::containerd
