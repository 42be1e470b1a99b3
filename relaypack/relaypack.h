// The relaypack payload messages: MetricPayload (series), SketchPayload
// (distribution sketches), EventsPayload (events) and CommonMetadata, in
// the protobuf wire encoding of schema package zephrel.relaypack
// ("proto/metrics/relaypack.proto"). Requests carrying them name the
// schema version with the header "ZR-Relaypack: v5.0.4".
//
// The messages are the classes generated from the schema file
// (relaypack/metrics, proto/metrics/relaypack.kv.h); every one offers
// Size(), Marshal(), AppendTo(b), Unmarshal(bytes) (merges), Reset(),
// String() (compact text form) and operator==. SketchPayload holds its
// metadata by value: it is always written, also when empty (0x12 0x00).
//
// The streamed series and sketch writers encode straight from their own
// records with wire.h and the pieces below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/metrics/relaypack.kv.h"

namespace kelvane::relaypack {

inline constexpr std::string_view kSchemaVersion = "v5.0.4";
inline constexpr std::string_view kSchemaVersionHeader = "ZR-Relaypack";

using metrics::CommonMetadata;
using metrics::EventsPayload;
using metrics::EventsPayload_Event;
using metrics::MetricPayload;
using metrics::MetricPayload_MetricPoint;
using metrics::MetricPayload_MetricSeries;
using metrics::MetricPayload_MetricType;
using metrics::MetricPayload_Resource;
using metrics::SketchPayload;
using metrics::SketchPayload_Sketch;
using metrics::SketchPayload_Sketch_Distribution;
using metrics::SketchPayload_Sketch_Zepsketch;
using enum metrics::MetricPayload_MetricType;
using metrics::MetricPayload_MetricType_Name;
using metrics::MetricPayload_MetricType_String;

// ---- Pieces for writers that encode straight from their own records ----------

// The size of a Zepsketch body and its encoding, from plain values.
size_t ZepsketchSize(int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n);
void AppendZepsketch(std::string& out, int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n);

}  // namespace kelvane::relaypack
