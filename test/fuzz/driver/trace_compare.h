// Comparisons of trace records for the trace fuzz targets: field by field,
// with an absent map equal to an empty one (both are written alike) and
// floats compared by their bits (NaN included), so that a round trip can
// be checked for any decoded value.
//
//   KELVANE_FUZZ_CHECK(fuzz::Same(a, b), "round trip changed the payload");
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/tracer_payload.h"

namespace kelvane::fuzz {

namespace tpb = kelvane::trace::pb;

inline bool SameFloat(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

inline bool Same(const tpb::StringMap* a, const tpb::StringMap* b) {
  const size_t na = a ? a->size() : 0;
  const size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  return *a == *b;
}

inline bool Same(const tpb::FloatMap* a, const tpb::FloatMap* b) {
  const size_t na = a ? a->size() : 0;
  const size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  for (const auto& e : *a) {
    const double* v = b->Find(e.key);
    if (v == nullptr || !SameFloat(*v, e.value)) return false;
  }
  return true;
}

template <class M>
const M* Ptr(const std::optional<M>& m) {
  return m ? &*m : nullptr;
}

template <class S>
bool SameSpan(const S& a, const S& b) {
  return a.Service == b.Service && a.Name == b.Name && a.Resource == b.Resource && a.TraceID == b.TraceID &&
         a.SpanID == b.SpanID && a.ParentID == b.ParentID && a.Start == b.Start && a.Duration == b.Duration &&
         a.Error == b.Error && Same(Ptr(a.Meta), Ptr(b.Meta)) && Same(Ptr(a.Metrics), Ptr(b.Metrics)) &&
         a.Type == b.Type;
}

// Lists of records held by pointer: an empty entry equals only an empty one.
template <class T, class D, class Eq>
bool SameList(const std::vector<std::unique_ptr<T, D>>& a, const std::vector<std::unique_ptr<T, D>>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i] || !b[i]) {
      if (a[i] || b[i]) return false;
      continue;
    }
    if (!eq(*a[i], *b[i])) return false;
  }
  return true;
}

inline bool Same(const tpb::Trace& a, const tpb::Trace& b) {
  return SameList(a, b, [](const tpb::Span& x, const tpb::Span& y) { return SameSpan(x, y); });
}

inline bool Same(const tpb::Traces& a, const tpb::Traces& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

inline bool Same(const tpb::TraceChunk& a, const tpb::TraceChunk& b) {
  return a.Priority == b.Priority && a.Origin == b.Origin && Same(a.Spans, b.Spans) && Same(Ptr(a.Tags), Ptr(b.Tags)) &&
         a.DroppedTrace == b.DroppedTrace;
}

inline bool Same(const tpb::TracerPayload& a, const tpb::TracerPayload& b) {
  return a.ContainerID == b.ContainerID && a.LanguageName == b.LanguageName && a.LanguageVersion == b.LanguageVersion &&
         a.TracerVersion == b.TracerVersion && a.RuntimeID == b.RuntimeID &&
         SameList(a.Chunks, b.Chunks, [](const tpb::TraceChunk& x, const tpb::TraceChunk& y) { return Same(x, y); }) &&
         Same(a.Tags.get(), b.Tags.get()) && a.Env == b.Env && a.Hostname == b.Hostname && a.VizVersion == b.VizVersion;
}

}  // namespace kelvane::fuzz
