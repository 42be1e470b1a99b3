#include "pkg/forwarder/internal/retry/disk_usage_limit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane::forwarder::retry {
namespace {

int64_t saturate(long double v) {
  if (v >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (v <= static_cast<long double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

std::expected<int64_t, util::Error> diskUsageLimit::computeAvailableSpace(int64_t used) const {
  if (!disk) return std::unexpected(util::MakeError("no disk usage query"));
  auto usage = disk->GetUsage(diskPath);
  if (!usage) return std::unexpected(usage.error());
  int64_t reserved = saturate(std::ceil(static_cast<double>(usage->Total) * (1 - maxDiskRatio)));
  int64_t room = saturate(static_cast<long double>(used) + static_cast<long double>(usage->Available) -
                          static_cast<long double>(reserved));
  return std::min(maxSizeInBytes, room);
}

}  // namespace kelvane::forwarder::retry
