// Shared pieces of the payload writers: their counters and the loop that
// packs protobuf items into compressed payloads.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <functional>

#include "pkg/expvar/expvar.h"
#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/error.h"

namespace kelvane::stream {
class Compressor;
}

namespace kelvane::metrics::payload {

struct Counters {
  // map "series" and telemetry metrics/series_split (action)
  std::shared_ptr<expvar::Map> series = std::make_shared<expvar::Map>();
  std::shared_ptr<telemetry::Counter> series_split;
  // map "Event" and telemetry metrics/event_split (action)
  std::shared_ptr<expvar::Map> event = std::make_shared<expvar::Map>();
  std::shared_ptr<telemetry::Counter> event_split;
  // map "ServiceCheck" and telemetry metrics/service_check_split (action)
  std::shared_ptr<expvar::Map> serviceCheck = std::make_shared<expvar::Map>();
  std::shared_ptr<telemetry::Counter> service_check_split;
  // telemetry of subsystem "sketch_series" (the map is SketchSeriesVars())
  std::shared_ptr<telemetry::Counter> sketch_too_big;
  std::shared_ptr<telemetry::Counter> payload_full;
  std::shared_ptr<telemetry::Counter> unexpected_item_drops;
};

// Created and published on first use.
Counters& C();

void CountPayloadFull();
void CountItemTooBig();
void CountUnexpectedItemDrop();

// A timestamp in seconds cut toward zero to a signed 64-bit integer; NaN
// gives 0 and values out of range the nearest end of the range.
inline int64_t CutTimestamp(double ts) {
  if (std::isnan(ts)) return 0;
  if (ts >= 9223372036854775807.0) return INT64_MAX;
  if (ts <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(ts);
}

// Makes the compressor of each payload; the default is stream::NewCompressor
// over ctx's two buffers with an empty header and separator.
using CompressorFactory = std::function<std::expected<std::unique_ptr<stream::Compressor>, util::Error>(
    marshaler::BufferContext& ctx, std::string_view footer)>;

// Packs count items into zlib payloads within the stream compressor's
// limits, with an empty header and separator and the given footer. For
// item i, write(i, buf) fills the cleared ctx.PrecompressionBuf. An item
// too big for any payload is dropped and counted; an item the compressor
// fails on is dropped and counted, and the payloads closed before it are
// kept (when the failure leaves the open payload unfinishable, its items
// are counted as dropped too and a new payload is started). Errors:
// compressor creation, the writer's error, or a close of a full payload.
[[nodiscard]] std::expected<marshaler::Payloads, util::Error> CompressItems(
    marshaler::BufferContext& ctx, std::string_view footer, size_t count,
    util::Error (*write)(const void* self, size_t i, std::string& buf), const void* self,
    const CompressorFactory& factory = nullptr);

}  // namespace kelvane::metrics::payload
