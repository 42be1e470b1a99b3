// The protobuf codec and text form of a span, shared by the trace span
// (pb::Span) and the product span (kel::Span), which have the same twelve
// fields. Implementation only.
//
//   size_t n = internal::SpanSize(span);
//   internal::SpanMarshalTo(span, buf);
//   if (auto err = internal::SpanUnmarshal(span, bytes, "Span", true)) ...
#pragma once

#include <string>
#include <string_view>

#include "pkg/trace/pb/internal/codec.h"

namespace kelvane::trace::pb::internal {

// The sum has to agree with what SpanMarshalTo writes, field for field, because buffers and length
// prefixes are made from it; a field added to one must be added to the other. Empty texts and zero
// numbers count as nothing. A Service of "web" counts 5: one tag byte, one length byte and three
// letters.
template <class S>
size_t SpanSize(const S& s) {
  size_t n = SizeString(1, s.Service) + SizeString(2, s.Name) + SizeString(3, s.Resource) + SizeUint(4, s.TraceID) +
             SizeUint(5, s.SpanID) + SizeUint(6, s.ParentID) + SizeUint(7, static_cast<uint64_t>(s.Start)) +
             SizeUint(8, static_cast<uint64_t>(s.Duration)) +
             SizeUint(9, static_cast<uint64_t>(static_cast<int64_t>(s.Error)));
  if (s.Meta) {
    // Each entry is a nested message, so its inner size is needed before its length prefix can be
    // sized. Key "env" with value "prod" takes 5 + 6 = 11 bytes inside and 13 with the tag and
    // length in front. A map that is present but empty adds nothing, just like an absent one.
    for (const auto& e : *s.Meta) n += SizeMessage(10, SizeStringEntry(e.key, e.value));
  }
  if (s.Metrics) {
    for (const auto& e : *s.Metrics) n += SizeMessage(11, SizeDoubleEntry(e.key));
  }
  return n + SizeString(12, s.Type);
}

// The caller provides at least SpanSize(s) bytes at buf and leaves the span unchanged between the
// two calls. The result is the number of bytes written, which lets a caller move its own write
// pointer past the span.
template <class S>
size_t SpanMarshalTo(const S& s, char* buf) {
  char* p = buf;
  p = PutString(p, 1, s.Service);
  p = PutString(p, 2, s.Name);
  p = PutString(p, 3, s.Resource);
  p = PutUint(p, 4, s.TraceID);
  p = PutUint(p, 5, s.SpanID);
  p = PutUint(p, 6, s.ParentID);
  p = PutUint(p, 7, static_cast<uint64_t>(s.Start));
  p = PutUint(p, 8, static_cast<uint64_t>(s.Duration));
  // Widening through int64_t extends the sign, so an Error of -1 becomes 2^64 - 1 and takes ten
  // varint bytes. SpanSize uses the same casts; changing them on one side would make the lengths
  // disagree.
  p = PutUint(p, 9, static_cast<uint64_t>(static_cast<int64_t>(s.Error)));
  if (s.Meta) {
    for (const auto& e : *s.Meta) p = PutStringEntry(p, 10, e.key, e.value);
  }
  if (s.Metrics) {
    for (const auto& e : *s.Metrics) p = PutDoubleEntry(p, 11, e.key, e.value);
  }
  p = PutString(p, 12, s.Type);
  return static_cast<size_t>(p - buf);
}

// A map entry read by field number: 1 is the key, 2 the value, others are
// skipped. A missing value is empty text or 0.
util::Error ReadStringEntryByNumber(std::string_view entry, std::string_view& key, std::string_view& value);
util::Error ReadDoubleEntryByNumber(std::string_view entry, std::string_view& key, double& value);

// positional: entries read by position (the trace span) or by field number
// (the product span).
template <class S>
util::Error SpanUnmarshal(S& s, std::string_view in, std::string_view msg, bool positional) {
  // Decoding merges into s: nothing is cleared first, so a field missing from the input keeps its
  // old value and a repeated text or number ends with the last one read. An error returns at once
  // and leaves the fields decoded so far in place.
  wire::Reader r(in, msg);
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    const bool bytes = wt == wire::kBytes;
    std::string_view v;
    uint64_t u = 0;
    switch (field) {
      case 1:
      case 2:
      case 3:
      case 12: {
        static constexpr std::string_view kNames[] = {"", "Service", "Name", "Resource"};
        // The name table stops at index 3, so field 12 gets its name separately instead of
        // indexing past the end.
        if (!bytes) return wire::ErrWrongWireType(wt, field == 12 ? "Type" : kNames[field]);
        if (auto err = r.ReadBytes(v)) return err;
        std::string& dst = field == 1 ? s.Service : field == 2 ? s.Name : field == 3 ? s.Resource : s.Type;
        dst.assign(v.data(), v.size());
        break;
      }
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9: {
        // Indexed by field - 4, so the order must follow the field numbers: field 9 picks index 5,
        // "Error".
        static constexpr std::string_view kNames[] = {"TraceID", "SpanID", "ParentID", "Start", "Duration", "Error"};
        if (wt != wire::kVarint) return wire::ErrWrongWireType(wt, kNames[field - 4]);
        if (auto err = r.ReadVarint(u)) return err;
        if (field == 4) s.TraceID = u;
        if (field == 5) s.SpanID = u;
        if (field == 6) s.ParentID = u;
        if (field == 7) s.Start = static_cast<int64_t>(u);
        if (field == 8) s.Duration = static_cast<int64_t>(u);
        // Keeping the low 32 bits undoes the sign extension of the writer: 2^64 - 1 narrows to
        // 0xFFFFFFFF, which is -1 again.
        if (field == 9) s.Error = static_cast<int32_t>(static_cast<uint32_t>(u));
        break;
      }
      case 10: {
        if (!bytes) return wire::ErrWrongWireType(wt, "Meta");
        if (auto err = r.ReadBytes(v)) return err;
        std::string_view key, value;
        util::Error err = positional ? ReadStringEntry(v, key, value) : ReadStringEntryByNumber(v, key, value);
        if (err) return err;
        // The map is made on the first entry that was read without error, so a span without
        // entries keeps it absent.
        if (!s.Meta) s.Meta.emplace();
        s.Meta->Set(key, value);
        break;
      }
      case 11: {
        if (!bytes) return wire::ErrWrongWireType(wt, "Metrics");
        if (auto err = r.ReadBytes(v)) return err;
        std::string_view key;
        double value = 0;
        util::Error err = positional ? ReadDoubleEntry(v, key, value) : ReadDoubleEntryByNumber(v, key, value);
        if (err) return err;
        if (!s.Metrics) s.Metrics.emplace();
        s.Metrics->Set(key, value);
        break;
      }
      default:
        // Unknown field numbers are stepped over by wire type, so records carrying additional
        // fields still decode.
        if (auto err = r.Skip(wt)) return err;
    }
  }
  return {};
}

// Zero and empty fields are left out as in the encoding, and the order is that of the field
// numbers. Each map entry gets a block of its own, with key and value shown even when empty or
// zero.
template <class S>
std::string SpanString(const S& s) {
  std::string out;
  if (!s.Service.empty()) TextString(out, "service", s.Service);
  if (!s.Name.empty()) TextString(out, "name", s.Name);
  if (!s.Resource.empty()) TextString(out, "resource", s.Resource);
  if (s.TraceID != 0) TextUint(out, "traceID", s.TraceID);
  if (s.SpanID != 0) TextUint(out, "spanID", s.SpanID);
  if (s.ParentID != 0) TextUint(out, "parentID", s.ParentID);
  if (s.Start != 0) TextInt(out, "start", s.Start);
  if (s.Duration != 0) TextInt(out, "duration", s.Duration);
  if (s.Error != 0) TextInt(out, "error", s.Error);
  if (s.Meta) {
    for (const auto& e : *s.Meta) {
      TextOpen(out, "meta");
      TextString(out, "key", e.key);
      TextString(out, "value", e.value);
      TextClose(out);
    }
  }
  if (s.Metrics) {
    for (const auto& e : *s.Metrics) {
      TextOpen(out, "metrics");
      TextString(out, "key", e.key);
      TextDouble(out, "value", e.value);
      TextClose(out);
    }
  }
  if (!s.Type.empty()) TextString(out, "type", s.Type);
  return out;
}

}  // namespace kelvane::trace::pb::internal
