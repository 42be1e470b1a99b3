/*
 * Encodes, decodes and prints the product payload, a tree of payload, traces and spans, in
 * protobuf form. Span work is handed to the shared templates of span_proto.h, while the list
 * helpers here embed child records in their parents. Protobuf puts a length before each embedded
 * message, so sizes must be known before bytes are written. For that reason the payload is encoded
 * in two passes: Measure records the sizes of traces and their spans, and WriteMeasured consumes
 * them in the same order. The record must not change between the passes. Decoding runs down the
 * tree, with each level passing a child's bytes to that child's Unmarshal.
 */
#include "pkg/trace/pb/kel/trace_payload.h"

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"
#include "pkg/trace/pb/internal/span_proto.h"

namespace kelvane::trace::pb::kel {

namespace {

namespace wire = relaypack::wire;
using namespace pb::internal;

// Lists of records: each element as an embedded message; an empty entry
// as an empty message.
template <class T>
size_t ListSize(int field, const std::vector<std::unique_ptr<T>>& list) {
  // A null element still counts, as a tag and a zero length: 2 bytes for the field numbers used
  // here. It keeps its place in the list but decodes as an empty record, not as null.
  size_t n = 0;
  for (const auto& e : list) n += SizeMessage(field, e ? e->Size() : 0);
  return n;
}
template <class T>
char* PutList(char* p, int field, const std::vector<std::unique_ptr<T>>& list) {
  for (const auto& e : list) {
    // The length goes in front of the body, so the element is sized again here even if the caller
    // has already summed the list with ListSize.
    const size_t sz = e ? e->Size() : 0;
    p = PutVarint(PutTag(p, field, wire::kBytes), sz);
    if (e) p += e->MarshalTo(p);
  }
  return p;
}
template <class T>
void TextList(std::string& out, std::string_view name, const std::vector<std::unique_ptr<T>>& list) {
  for (const auto& e : list) {
    TextOpen(out, name);
    if (e) out.append(e->String());
    TextClose(out);
  }
}
// Relies on Size and MarshalTo agreeing: a smaller count would make the write run past the string,
// a larger one would leave zero bytes at the end.
template <class T>
std::string MarshalExact(const T& t) {
  std::string out(t.Size(), '\0');
  (void)t.MarshalTo(out.data());  // exactly Size() bytes
  return out;
}

}  // namespace

// The braces fill the members by position, so this list must follow the declaration order of Span.
// Two texts swapped here would still compile and end up in each other's field.
Span FromSpan(const pb::Span& s) {
  return Span{s.Service, s.Name,     s.Resource, s.TraceID, s.SpanID,  s.ParentID,
              s.Start,   s.Duration, s.Error,    s.Meta,    s.Metrics, s.Type};
}

size_t Span::Size() const { return SpanSize(*this); }
size_t Span::MarshalTo(char* buf) const { return SpanMarshalTo(*this, buf); }
std::string Span::Marshal() const { return MarshalExact(*this); }
// The false selects map entries read by field number, so an entry with its value ahead of its key
// is still read correctly.
util::Error Span::Unmarshal(std::string_view in) { return SpanUnmarshal(*this, in, "Span", false); }
std::string Span::String() const { return SpanString(*this); }
// The package is given because the lookup would otherwise use its default, "pb".
DescriptorRef Span::Descriptor() { return {FileDescriptor("span.proto", "model"), {0}}; }

// TracePayload::Measure and WriteMeasured repeat this field list for the traces of a payload, so a
// new field has to be added there as well as here and in MarshalTo.
size_t APITrace::Size() const {
  return SizeUint(1, TraceID) + ListSize(2, Spans) + SizeUint(6, static_cast<uint64_t>(StartTime)) +
         SizeUint(7, static_cast<uint64_t>(EndTime));
}
size_t APITrace::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutUint(p, 1, TraceID);
  p = PutList(p, 2, Spans);
  p = PutUint(p, 6, static_cast<uint64_t>(StartTime));
  p = PutUint(p, 7, static_cast<uint64_t>(EndTime));
  return static_cast<size_t>(p - buf);
}
std::string APITrace::Marshal() const { return MarshalExact(*this); }
util::Error APITrace::Unmarshal(std::string_view in) {
  wire::Reader r(in, "APITrace");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    uint64_t u = 0;
    switch (field) {
      case 1:
      case 6:
      case 7:
        if (wt != wire::kVarint) {
          return wire::ErrWrongWireType(wt, field == 1 ? "TraceID" : field == 6 ? "StartTime" : "EndTime");
        }
        if (auto err = r.ReadVarint(u)) return err;
        if (field == 1) TraceID = u;
        if (field == 6) StartTime = static_cast<int64_t>(u);
        if (field == 7) EndTime = static_cast<int64_t>(u);
        break;
      case 2: {
        if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, "Spans");
        std::string_view v;
        if (auto err = r.ReadBytes(v)) return err;
        // Spans are appended to those already held. The new one joins the list before it is
        // decoded, so after an error the list ends with a partly filled span.
        Spans.push_back(std::make_unique<Span>());
        if (auto err = Spans.back()->Unmarshal(v)) return err;
        break;
      }
      default:
        if (auto err = r.Skip(wt)) return err;
    }
  }
  return {};
}
std::string APITrace::String() const {
  std::string out;
  if (TraceID != 0) TextUint(out, "traceID", TraceID);
  TextList(out, "spans", Spans);
  if (StartTime != 0) TextInt(out, "startTime", StartTime);
  if (EndTime != 0) TextInt(out, "endTime", EndTime);
  return out;
}
DescriptorRef APITrace::Descriptor() { return {FileDescriptor("trace.proto", "model"), {0}}; }

size_t TracePayload::Size() const {
  return SizeString(1, HostName) + SizeString(2, Env) + ListSize(3, Traces) + ListSize(4, Transactions);
}

// Span sizes go into one flat list across all traces, and trace sizes into another. Traces with
// two spans, a null and one span give three entries in each list, the middle trace size being 0.
void TracePayload::Measure(Sizes& sizes) const {
  // Marshal passes the same Sizes again and again; sizes left from an earlier payload would shift
  // every index WriteMeasured uses.
  sizes.spans.clear();
  sizes.traces.clear();
  size_t n = SizeString(1, HostName) + SizeString(2, Env);
  for (const auto& t : Traces) {
    size_t ts = 0;
    if (t) {
      ts = SizeUint(1, t->TraceID) + SizeUint(6, static_cast<uint64_t>(t->StartTime)) +
           SizeUint(7, static_cast<uint64_t>(t->EndTime));
      for (const auto& s : t->Spans) {
        const size_t ss = s ? s->Size() : 0;
        sizes.spans.push_back(ss);
        ts += SizeMessage(2, ss);
      }
    }
    sizes.traces.push_back(ts);
    n += SizeMessage(3, ts);
  }
  // Transactions are only summed, not recorded, so PutList asks each of them for its size again
  // while writing.
  sizes.total = n + ListSize(4, Transactions);
}

// Needs the sizes Measure took from this same payload, and sizes.total bytes at buf. The span
// index si runs on across traces and is never reset, matching the flat list.
size_t TracePayload::WriteMeasured(const Sizes& sizes, char* buf) const {
  char* p = buf;
  p = PutString(p, 1, HostName);
  p = PutString(p, 2, Env);
  size_t si = 0;
  for (size_t ti = 0; ti < Traces.size(); ++ti) {
    const APITrace* t = Traces[ti].get();
    p = PutVarint(PutTag(p, 3, wire::kBytes), sizes.traces[ti]);
    // Measure recorded size 0 and no span sizes for a null trace, so the prefix already written is
    // the whole message and si stays where it is.
    if (t == nullptr) continue;
    p = PutUint(p, 1, t->TraceID);
    for (const auto& s : t->Spans) {
      // The index advances for a null span too, since Measure stored a 0 for it; skipping that
      // step would give later spans the wrong lengths.
      p = PutVarint(PutTag(p, 2, wire::kBytes), sizes.spans[si++]);
      if (s) p += s->MarshalTo(p);
    }
    p = PutUint(p, 6, static_cast<uint64_t>(t->StartTime));
    p = PutUint(p, 7, static_cast<uint64_t>(t->EndTime));
  }
  p = PutList(p, 4, Transactions);
  return static_cast<size_t>(p - buf);
}

size_t TracePayload::MarshalTo(char* buf) const {
  Sizes sizes;
  Measure(sizes);
  return WriteMeasured(sizes, buf);
}

std::string TracePayload::Marshal() const {
  // Every span is measured once; the buffer is not zeroed before writing.
  thread_local Sizes sizes;
  // Sizes are kept per thread and refilled on each call, so concurrent calls on different threads
  // do not share them.
  Measure(sizes);
  std::string out;
  // The count handed to the operation may exceed the one asked for (g++ 12
  // grows a short string to twice its capacity): the length is the total.
  out.resize_and_overwrite(sizes.total, [&](char* buf, size_t) { return WriteMeasured(sizes, buf); });
  return out;
}

util::Error TracePayload::Unmarshal(std::string_view in) {
  static constexpr std::string_view kNames[] = {"", "HostName", "Env", "Traces", "Transactions"};
  wire::Reader r(in, "TracePayload");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    // Higher field numbers are skipped before the wire type check, so they may have any wire type.
    // The fields that remain are all length-delimited, which lets one check and one ReadBytes
    // serve them all.
    if (field > 4) {
      if (auto err = r.Skip(wt)) return err;
      continue;
    }
    if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, kNames[field]);
    std::string_view v;
    if (auto err = r.ReadBytes(v)) return err;
    switch (field) {
      case 1:
        HostName.assign(v);
        break;
      case 2:
        Env.assign(v);
        break;
      case 3:
        // Repeated fields append, while HostName and Env above are overwritten. As with spans in a
        // trace, a failed decode leaves the partly filled element in the list.
        Traces.push_back(std::make_unique<APITrace>());
        if (auto err = Traces.back()->Unmarshal(v)) return err;
        break;
      case 4:
        Transactions.push_back(std::make_unique<Span>());
        if (auto err = Transactions.back()->Unmarshal(v)) return err;
        break;
    }
  }
  return {};
}
std::string TracePayload::String() const {
  std::string out;
  if (!HostName.empty()) TextString(out, "hostName", HostName);
  if (!Env.empty()) TextString(out, "env", Env);
  TextList(out, "traces", Traces);
  TextList(out, "transactions", Transactions);
  return out;
}
DescriptorRef TracePayload::Descriptor() { return {FileDescriptor("trace_payload.proto", "model"), {0}}; }

}  // namespace kelvane::trace::pb::kel
