// Check and repair of the spans tracers send, before they go down the
// trace pipeline: a chunk that cannot be trusted (no spans, spans of two
// traces, a zero trace or span ID) is refused; otherwise every span is
// repaired in place (fallback service and operation names, empty resource,
// self-parent, impossible duration or start, overlong type, env tag,
// invalid HTTP status code), each repair counted under its reason.
//
//   traceutil::NormalizeCounters counters;         // one per tracer tag set
//   if (auto err = traceutil::NormalizeTrace(counters, "python", chunk.Spans)) {
//     drop(chunk, err.message());                  // "TraceID is zero (reason:trace_id_zero): ..."
//   }
//   for (auto& s : chunk.Spans) traceutil::Truncate(*s);
//   traceutil::NormalizeStatsGroup(group, "go");  // client statistics entries
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/util/error.h"

namespace kelvane::trace::traceutil {

inline constexpr size_t kMaxTypeLen = 100;
inline constexpr size_t kMaxMetaKeyLen = 200;
inline constexpr size_t kMaxMetaValueLen = 25000;
// 2000-01-01T00:00:00Z in Unix nanoseconds: starts before it are repaired.
inline constexpr int64_t kYear2000Nanos = 946684800LL * 1000000000LL;

// Chunks refused, by reason (atomic: shared by the workers of one tracer).
struct TracesDroppedCounters {
  std::atomic<int64_t> EmptyTrace{0};
  std::atomic<int64_t> TraceIDZero{0};
  std::atomic<int64_t> SpanIDZero{0};
  std::atomic<int64_t> ForeignSpan{0};
};

// Spans repaired, by reason.
struct SpansMalformedCounters {
  std::atomic<int64_t> DuplicateSpanID{0};
  std::atomic<int64_t> ServiceEmpty{0};
  std::atomic<int64_t> ServiceTruncate{0};
  std::atomic<int64_t> ServiceInvalid{0};
  std::atomic<int64_t> SpanNameEmpty{0};
  std::atomic<int64_t> SpanNameTruncate{0};
  std::atomic<int64_t> SpanNameInvalid{0};
  std::atomic<int64_t> ResourceEmpty{0};
  std::atomic<int64_t> TypeTruncate{0};
  std::atomic<int64_t> InvalidStartDate{0};
  std::atomic<int64_t> InvalidDuration{0};
  std::atomic<int64_t> InvalidHTTPStatusCode{0};
};

struct NormalizeCounters {
  TracesDroppedCounters TracesDropped;
  SpansMalformedCounters SpansMalformed;
};

// Checks the chunk and repairs each span in order; on error the spans
// before the failing one are already repaired and the chunk is to be dropped.
[[nodiscard]] util::Error NormalizeTrace(NormalizeCounters& c, std::string_view language, const pb::Trace& spans);
// Checks and repairs one span.
[[nodiscard]] util::Error NormalizeSpan(NormalizeCounters& c, std::string_view language, pb::Span& span);
// Bounds the resource, meta keys and values and metric keys.
void Truncate(pb::Span& span);
// Name, service and resource rules for one client statistics group;
// counts nothing.
void NormalizeStatsGroup(pb::ClientGroupedStats& g, std::string_view language);
// An unsigned decimal between 100 and 599.
bool IsValidStatusCode(std::string_view code);

}  // namespace kelvane::trace::traceutil
