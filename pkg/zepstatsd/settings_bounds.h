// Bounds of the statsd settings that size memory: checked when the server
// is made, before anything is allocated from them, so that a huge or
// negative value can neither abort the agent nor let it take all memory.
//
//   CheckSizeSettings(cfg);   // out of range: clamped in cfg, one warning each
//   auto q = cfg.GetInt("zepstatsd_queue_size");  // within its bounds now
//
// A value out of range is replaced in `cfg` by the nearest bound (every
// reader then sees the same value), with a warning that names the key, the
// value given and the value used. The packet queue is also held to
// kMaxPacketBytesInFlight bytes of packet buffers in all.
#pragma once

#include <cstdint>
#include <span>

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd {

struct SizeBound {
  const char* key;
  int64_t min;
  int64_t max;
};

// The statsd keys that size memory, with their bounds.
std::span<const SizeBound> SizeSettingBounds();

// The most bytes of packet buffers the packet queue may hold when full
// (zepstatsd_queue_size lists of zepstatsd_packet_buffer_size packets of
// zepstatsd_buffer_size bytes); the defaults use exactly this.
constexpr int64_t kMaxPacketBytesInFlight = int64_t{256} << 20;

// Clamps the keys of SizeSettingBounds, then zepstatsd_queue_size to
// kMaxPacketBytesInFlight. Returns the number of values changed.
int CheckSizeSettings(config::Config& cfg);

}  // namespace kelvane::zepstatsd
