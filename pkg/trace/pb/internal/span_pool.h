// The span pool's side for the decoders: a record to decode into, and the
// step that makes it equal to a fresh record decoded from the same bytes.
//
//   pb::SpanPtr s = internal::PooledSpan();
//   auto rest = s->UnmarshalMsg(in);
//   internal::SettleMaps(*s);
#pragma once

#include "pkg/trace/pb/span.h"

namespace kelvane::trace::pb::internal {

// A record equal to Span{} except that its maps may be present and empty
// (they keep their storage): call SettleMaps once it is decoded.
SpanPtr PooledSpan();

// Empties the record as Span{} is, keeping its storage (its maps stay
// present, and empty).
void EmptySpan(Span& s);

// A decoder never leaves a map present and empty in a fresh record (an
// empty map is not made), so neither does it in a pooled one.
inline void SettleMaps(Span& s) {
  if (s.Meta && s.Meta->empty()) s.Meta.reset();
  if (s.Metrics && s.Metrics->empty()) s.Metrics.reset();
}

// Records over this much heap (texts and maps) go back to the heap, so the
// pool holds only records of the usual size.
inline constexpr size_t kMaxPooledSpanBytes = 4096;
// The unit in which a thread gives records to, or takes them from, the
// pool shared by all threads; a thread that only frees records keeps two
// of them at hand.
inline constexpr size_t kSpanBatch = 64;
// Records a thread that decodes into recycled records (a pipeline worker)
// keeps at hand of those it frees: a payload of the usual size (a few
// hundred spans) is decoded into the records the same thread freed, still
// in its processor's caches. Records from the shared pool were last written
// on other processors; filling them costs several times as much, and more
// the more processors the workers run on.
inline constexpr size_t kDecoderHandSpans = 8 * kSpanBatch;
// Batches the shared pool holds at most: what decoding threads free beyond
// their hands, and what the other threads free.
inline constexpr size_t kMaxSpanBatches = 32;

}  // namespace kelvane::trace::pb::internal
