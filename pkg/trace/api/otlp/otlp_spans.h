// An OTLP trace export as the receiver's conversion reads it: views of the
// texts and IDs (into the encoded request or into the messages it was
// parsed into) in lists taking memory from an arena. Two roads fill it:
// `DecodeOTLPTraces` reads an encoded ExportTraceServiceRequest straight
// from its bytes, in one pass; the JSON road parses into libprotobuf's
// messages and takes a view of them (otlp_internal.h). Both give the same
// records for the same request.
//
//   util::BlockArena arena(pool);
//   OTLPTraces t(&arena);
//   if (!DecodeOTLPTraces(bytes, t)) refuse();   // `bytes` outlives `t`
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

namespace kelvane::trace::api {

template <class T>
using OTLPList = std::pmr::vector<T>;

struct OTLPKeyValue;

// An attribute value: one oneof member (None when unset).
struct OTLPValue {
  enum class Kind : uint8_t { None, String, Bool, Int, Double, Array, KvList };
  explicit OTLPValue(std::pmr::memory_resource* mr);  // below, where OTLPKeyValue is complete
  Kind kind = Kind::None;
  std::string_view str;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  OTLPList<OTLPValue> array;
  OTLPList<OTLPKeyValue> kvlist;
};

struct OTLPKeyValue {
  explicit OTLPKeyValue(std::pmr::memory_resource* mr) : value(mr) {}
  std::string_view key;
  OTLPValue value;
};

inline OTLPValue::OTLPValue(std::pmr::memory_resource* mr) : array(mr), kvlist(mr) {}

struct OTLPEvent {
  explicit OTLPEvent(std::pmr::memory_resource* mr) : attributes(mr) {}
  uint64_t time = 0;
  std::string_view name;
  OTLPList<OTLPKeyValue> attributes;
  uint32_t dropped = 0;
};

// A span's fields that the conversion reads (links and dropped counts are
// checked on the wire but not kept).
struct OTLPSpan {
  explicit OTLPSpan(std::pmr::memory_resource* mr) : attributes(mr), events(mr) {}
  std::string_view traceID, spanID, traceState, parentID, name;
  int32_t kind = 0;
  uint64_t start = 0, end = 0;
  OTLPList<OTLPKeyValue> attributes;
  OTLPList<OTLPEvent> events;
  bool hasStatus = false;
  int32_t statusCode = 0;
};

struct OTLPLibrary {
  std::string_view name, version;
};

struct OTLPScopeSpans {
  explicit OTLPScopeSpans(std::pmr::memory_resource* mr) : spans(mr) {}
  OTLPLibrary library;
  OTLPList<OTLPSpan> spans;
};

struct OTLPResourceSpans {
  explicit OTLPResourceSpans(std::pmr::memory_resource* mr) : resource(mr), scopes(mr) {}
  OTLPList<OTLPKeyValue> resource;
  OTLPList<OTLPScopeSpans> scopes;
};

struct OTLPTraces {
  explicit OTLPTraces(std::pmr::memory_resource* mr) : mr(mr), resources(mr) {}
  std::pmr::memory_resource* mr;
  OTLPList<OTLPResourceSpans> resources;
};

// Appends the request's resources to `out`, in libprotobuf's parse rules
// (unknown fields and fields of another wire type skipped, groups of
// unknown fields included; a singular message given twice merged into the
// first, the last oneof member winning; invalid UTF-8 in a string, a bad
// length, varint or tag, a stray end of group, or nesting deeper than 100
// refuse the whole request): false (`out` partly filled) when `bytes` are
// not such a request.
bool DecodeOTLPTraces(std::string_view bytes, OTLPTraces& out);

}  // namespace kelvane::trace::api
