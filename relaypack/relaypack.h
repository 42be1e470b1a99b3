// The relaypack payload messages: MetricPayload (series), SketchPayload
// (distribution sketches), EventsPayload (events) and CommonMetadata, in
// the protobuf wire encoding of schema package zephrel.relaypack
// ("proto/metrics/relaypack.proto"). Requests carrying them name the
// schema version with the header "ZR-Relaypack: v5.0.4".
//
// Every message offers:
//   Size()            exact encoded length
//   Marshal()         the encoding (fields in number order, zero scalars
//                     left out, repeated elements always written)
//   MarshalAppend(b)  the same, appended to b
//   Unmarshal(bytes)  merges a body into the message (fields in any order;
//                     repeated fields append, scalars take the last value,
//                     embedded messages merge; unknown fields skipped);
//                     the first error ends the decoding
//   Reset()           back to the empty value
//   String()          compact text form
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::relaypack {

inline constexpr std::string_view kSchemaVersion = "v5.0.4";
inline constexpr std::string_view kSchemaVersionHeader = "ZR-Relaypack";

#define KELVANE_RELAYPACK_MESSAGE(T)                    \
  size_t Size() const;                                  \
  void MarshalAppend(std::string& out) const;           \
  std::string Marshal() const {                         \
    std::string out;                                    \
    out.reserve(Size());                                \
    MarshalAppend(out);                                 \
    return out;                                         \
  }                                                     \
  util::Error Unmarshal(std::string_view data);         \
  void Reset() { *this = T{}; }                         \
  std::string String() const;                           \
  friend bool operator==(const T&, const T&) = default;

struct CommonMetadata {
  std::string AgentVersion;
  std::string Timezone;
  double CurrentEpoch = 0;
  std::string InternalIp;
  std::string PublicIp;
  std::string ApiKey;
  KELVANE_RELAYPACK_MESSAGE(CommonMetadata)
};

// zephrel.relaypack.MetricPayload_MetricType
enum class MetricPayload_MetricType : int32_t {
  GAUGE = 0,
  COUNT = 1,
  RATE = 2,
};
// "GAUGE", "COUNT", "RATE"; the decimal number for any other value.
std::string MetricTypeName(MetricPayload_MetricType t);

struct MetricPayload_MetricPoint {
  double Value = 0;
  int64_t Timestamp = 0;
  KELVANE_RELAYPACK_MESSAGE(MetricPayload_MetricPoint)
};

struct MetricPayload_Resource {
  std::string Type;
  std::string Name;
  KELVANE_RELAYPACK_MESSAGE(MetricPayload_Resource)
};

struct MetricPayload_MetricSeries {
  std::vector<MetricPayload_Resource> Resources;
  std::string Metric;
  std::vector<std::string> Tags;
  std::vector<MetricPayload_MetricPoint> Points;
  MetricPayload_MetricType Type = MetricPayload_MetricType::GAUGE;
  std::string Unit;
  std::string SourceTypeName;
  int64_t Interval = 0;
  KELVANE_RELAYPACK_MESSAGE(MetricPayload_MetricSeries)
};

struct MetricPayload {
  std::vector<MetricPayload_MetricSeries> Series;
  KELVANE_RELAYPACK_MESSAGE(MetricPayload)
};

struct EventsPayload_Event {
  std::string Title;
  std::string Text;
  int64_t Ts = 0;
  std::string Priority;
  std::string Host;
  std::vector<std::string> Tags;
  std::string AlertType;
  std::string AggregationKey;
  std::string SourceTypeName;
  KELVANE_RELAYPACK_MESSAGE(EventsPayload_Event)
};

struct EventsPayload {
  std::vector<EventsPayload_Event> Events;
  // Written only when present.
  std::optional<CommonMetadata> Metadata;
  // The metadata, or an empty one when absent.
  const CommonMetadata& GetMetadata() const;
  KELVANE_RELAYPACK_MESSAGE(EventsPayload)
};

struct SketchPayload_Sketch_Distribution {
  int64_t Ts = 0;
  int64_t Cnt = 0;
  double Min = 0;
  double Max = 0;
  double Avg = 0;
  double Sum = 0;
  std::vector<double> V;
  std::vector<uint32_t> G;
  std::vector<uint32_t> Delta;
  std::vector<double> Buf;
  KELVANE_RELAYPACK_MESSAGE(SketchPayload_Sketch_Distribution)
};

struct SketchPayload_Sketch_Zepsketch {
  int64_t Ts = 0;
  int64_t Cnt = 0;
  double Min = 0;
  double Max = 0;
  double Avg = 0;
  double Sum = 0;
  // Bucket keys (sint32, zigzag) and their counts, parallel lists.
  std::vector<int32_t> K;
  std::vector<uint32_t> N;
  KELVANE_RELAYPACK_MESSAGE(SketchPayload_Sketch_Zepsketch)
};

struct SketchPayload_Sketch {
  std::string Metric;
  std::string Host;
  std::vector<SketchPayload_Sketch_Distribution> Distributions;
  std::vector<std::string> Tags;
  std::vector<SketchPayload_Sketch_Zepsketch> Zepsketches;
  KELVANE_RELAYPACK_MESSAGE(SketchPayload_Sketch)
};

struct SketchPayload {
  std::vector<SketchPayload_Sketch> Sketches;
  // Always written, also when empty (the bytes 0x12 0x00).
  CommonMetadata Metadata;
  KELVANE_RELAYPACK_MESSAGE(SketchPayload)
};

#undef KELVANE_RELAYPACK_MESSAGE

// ---- Pieces for writers that encode straight from their own records ----------

// The size of a Zepsketch body and its encoding, from plain values.
size_t ZepsketchSize(int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n);
void AppendZepsketch(std::string& out, int64_t ts, int64_t cnt, double min, double max, double avg, double sum,
                     const std::vector<int32_t>& k, const std::vector<uint32_t>& n);

}  // namespace kelvane::relaypack
