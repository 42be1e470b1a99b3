/*
 * Reads and writes lists of spans in msgpack, as lists of span maps and as the dictionary form
 * with its string table. Two families run side by side: the decoders fill span records, and the
 * scans walk the same bytes and report counts and shapes through callbacks. Both hand the unread
 * bytes to a span-level function and resume the reader at what it returns. The two must accept and
 * refuse the same input, so a change to one needs the same change in the other.
 */
#include "pkg/trace/pb/trace.h"

#include <algorithm>

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/span_pool.h"

namespace kelvane::trace::pb {

namespace internal {

// Reads the entries of one span list (its header already read) into t;
// a span's error gets the context prefix + "<trace>/" + its index (no
// trace part for a trace index below zero), built only on error.
util::Error ReadSpans(msgp::Reader& r, Trace& t, uint32_t n, std::string_view prefix, int64_t trace) {
  // Sizes the list before any entry is read, so n should come from the checked header read.
  // Records already in the list stay and are reused.
  t.resize(n);
  for (uint32_t j = 0; j < n; ++j) {
    if (r.TryNil()) {
      // A reused list may hold a span here, and nil has to clear it.
      t[j].reset();
      continue;
    }
    // Remembers whether the record is new, because only those taken from the pool are settled
    // after decoding.
    const bool pooled = !t[j];
    if (pooled) t[j] = PooledSpan();
    auto rest = t[j]->UnmarshalMsg(r.Rest());
    if (!rest) {
      // For trace 0 and entry 1 with an empty prefix the context is "0/1".
      std::string ctx(prefix);
      if (trace >= 0) ctx += std::to_string(trace) + "/";
      return msgp::WithContext(rest.error(), ctx + std::to_string(j));
    }
    if (pooled) SettleMaps(*t[j]);
    // The span was read through a view, so the reader has not moved; without this the next entry
    // would start at the same bytes.
    r.Resume(*rest);
  }
  return {};
}

void WriteSpans(const Trace& t, std::string& out) {
  msgp::AppendArrayHeader(out, static_cast<uint32_t>(t.size()));
  for (const auto& s : t) {
    if (s) {
      s->MarshalMsg(out);
    } else {
      msgp::AppendNil(out);
    }
  }
}

size_t SpansMsgsize(const Trace& t) {
  size_t n = 0;
  for (const auto& s : t) n += s ? s->Msgsize() : 1;
  return n;
}

}  // namespace internal

// 5 bytes is the longest list header: a lead byte and a 32-bit count.
size_t Msgsize(const Trace& t) { return 5 + internal::SpansMsgsize(t); }

size_t Msgsize(const Traces& t) {
  size_t n = 5;
  for (const Trace& tr : t) n += Msgsize(tr);
  return n;
}

void MarshalMsg(const Trace& t, std::string& out) {
  msgp::Reserve(out, Msgsize(t));
  internal::WriteSpans(t, out);
}

void MarshalMsg(const Traces& t, std::string& out) {
  msgp::Reserve(out, Msgsize(t));
  msgp::AppendArrayHeader(out, static_cast<uint32_t>(t.size()));
  // Calls WriteSpans directly, as the room for all traces is already reserved.
  for (const Trace& tr : t) internal::WriteSpans(tr, out);
}

std::expected<std::string_view, util::Error> UnmarshalMsg(Trace& t, std::string_view in) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  // The index -1 leaves the trace part out, so errors start with the entry, as in "1/Start".
  if (auto err = internal::ReadSpans(r, t, n, {}, -1)) return std::unexpected(err);
  return r.Rest();
}

std::expected<std::string_view, util::Error> UnmarshalMsg(Traces& t, std::string_view in) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  t.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = 0;
    if (auto err = r.ReadArrayHeader(m)) return std::unexpected(msgp::WithContext(err, std::to_string(i)));
    if (auto err = internal::ReadSpans(r, t[i], m, {}, i)) return std::unexpected(err);
  }
  return r.Rest();
}

std::expected<std::string_view, util::Error> ScanMsg(std::string_view in,
                                                     const std::function<void(uint32_t entries)>& trace,
                                                     const std::function<void(const SpanShape&)>& span) {
  // One shape serves all spans in turn, so a callback that wants to keep it has to copy it.
  SpanShape shape;
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = 0;
    if (auto err = r.ReadArrayHeader(m)) return std::unexpected(msgp::WithContext(err, std::to_string(i)));
    for (uint32_t j = 0; j < m; ++j) {
      if (r.TryNil()) continue;
      auto rest = CheckSpanMsg(r.Rest(), shape);
      if (!rest) return std::unexpected(msgp::WithContext(rest.error(), std::to_string(i) + "/" + std::to_string(j)));
      r.Resume(*rest);
      // Callbacks run while the input is still being read. If a later span fails, the earlier ones
      // have already been reported, and the caller must be ready to discard them.
      span(shape);
    }
    // Comes after the trace's spans, and m includes the nil entries.
    trace(m);
  }
  return r.Rest();
}

util::Error ScanMsgDictionary(std::string_view in, const std::function<void(uint32_t entries)>& trace,
                              const std::function<void(const SpanShape&)>& span) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeaderUnchecked(n)) return err;  // count not used
  if (auto err = r.ReadArrayHeader(n)) return err;
  // Only the lengths of the texts matter here.
  std::vector<uint32_t> lengths;
  lengths.reserve(std::min<uint32_t>(n, 4096));
  std::string_view v;
  for (uint32_t i = 0; i < n; ++i) {
    if (r.TryNil()) {
      // Nil holds a place as an empty text; skipping it would shift all later indexes.
      lengths.push_back(0);
      continue;
    }
    if (auto err = r.ReadStrOrBin(v)) return err;
    lengths.push_back(static_cast<uint32_t>(v.size()));
  }
  if (auto err = r.ReadArrayHeader(n)) return err;
  SpanShape shape;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = 0;
    if (auto err = r.ReadArrayHeader(m)) return err;
    for (uint32_t j = 0; j < m; ++j) {
      auto rest = CheckSpanMsgDictionary(r.Rest(), lengths, shape);
      if (!rest) return rest.error();
      r.Resume(*rest);
      span(shape);
    }
    trace(m);
  }
  return {};
}

util::Error UnmarshalMsgDictionary(Traces& t, std::string_view in) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeaderUnchecked(n)) return err;  // count not used
  if (auto err = r.ReadArrayHeader(n)) return err;
  // Grown as entries arrive: a declared count reserves little.
  std::vector<std::string> table;
  table.reserve(std::min<uint32_t>(n, 4096));
  for (uint32_t i = 0; i < n; ++i) {
    if (auto err = internal::ParseString(r, table.emplace_back())) return err;
  }
  if (auto err = r.ReadArrayHeader(n)) return err;
  t.resize(n);
  for (Trace& tr : t) {
    uint32_t m = 0;
    if (auto err = r.ReadArrayHeader(m)) return err;
    tr.resize(m);
    for (auto& s : tr) {
      const bool pooled = !s;
      if (pooled) s = internal::PooledSpan();
      // Nil spans get no special handling in this form, unlike in ReadSpans.
      auto rest = s->UnmarshalMsgDictionary(r.Rest(), table);
      if (!rest) return rest.error();
      if (pooled) internal::SettleMaps(*s);
      r.Resume(*rest);
    }
  }
  return {};
}

size_t DropEmpty(Traces& t) {
  size_t dropped = 0;
  for (Trace& tr : t) {
    // Moves the filled entries forward in their order; the distance from the new end to the old
    // one is the number dropped. Traces left empty stay in the list.
    auto it = std::remove(tr.begin(), tr.end(), nullptr);
    dropped += static_cast<size_t>(tr.end() - it);
    tr.erase(it, tr.end());
  }
  return dropped;
}

}  // namespace kelvane::trace::pb
