#include "pkg/zepstatsd/settings_bounds.h"

#include <algorithm>

#include "pkg/config/config.h"
#include "pkg/util/log/log.h"

namespace kelvane::zepstatsd {

namespace {

// A datagram or a Unix-socket message never needs more than 1 MiB; the
// other limits leave room far beyond any real use.
constexpr SizeBound kBounds[] = {
    {"zepstatsd_buffer_size", 1, int64_t{1} << 20}, {"zepstatsd_packet_buffer_size", 1, 4096},
    {"zepstatsd_queue_size", 1, int64_t{1} << 20},  {"zepstatsd_stats_buffer", 1, 100000},
    {"zepstatsd_mapper_cache_size", 0, 1000000},    {"zepstatsd_string_interner_size", 0, 1000000},
    {"zepstatsd_capture_depth", 0, 1000000},        {"zepstatsd_so_rcvbuf", 0, INT32_MAX},
};

}  // namespace

std::span<const SizeBound> SizeSettingBounds() { return kBounds; }

int CheckSizeSettings(config::Config& cfg) {
  int changed = 0;
  for (const SizeBound& b : kBounds) {
    const int64_t v = cfg.GetInt(b.key);
    if (v >= b.min && v <= b.max) continue;
    const int64_t used = std::clamp(v, b.min, b.max);
    log::Warnf("%s: %d is out of range [%d, %d], using %d", b.key, v, b.min, b.max, used);
    cfg.Set(b.key, used);
    changed++;
  }
  // All three are within their bounds now: the product cannot overflow.
  const int64_t batchBytes = cfg.GetInt("zepstatsd_buffer_size") * cfg.GetInt("zepstatsd_packet_buffer_size");
  const int64_t queue = cfg.GetInt("zepstatsd_queue_size");
  const int64_t maxQueue = std::max<int64_t>(1, kMaxPacketBytesInFlight / batchBytes);
  if (queue > maxQueue) {
    log::Warnf("zepstatsd_queue_size: %d lists of %d bytes of packets would hold more than %d MiB, using %d", queue,
               batchBytes, kMaxPacketBytesInFlight >> 20, maxQueue);
    cfg.Set("zepstatsd_queue_size", maxQueue);
    changed++;
  }
  return changed;
}

}  // namespace kelvane::zepstatsd
