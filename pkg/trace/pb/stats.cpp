/*
 * Converts the four nested statistics records to and from msgpack and protobuf, and prints them as
 * text. On the msgpack side the public methods wrap their source or target and hand over to the
 * Encode and Decode templates, which go down the nested lists and return at the first error. On
 * the protobuf side Unmarshal runs a shared field loop driven by one lookup table per record,
 * while Marshal allocates Size() bytes and lets MarshalTo fill them. The key counts, size
 * constants, field numbers, tables and switches describe the same fields, so adding a field means
 * changing them together. Decoding never clears a record first, and fields stored before an error
 * stay set.
 */
#include "pkg/trace/pb/stats.h"

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"

namespace kelvane::trace::pb {

namespace {

namespace wire = relaypack::wire;
using namespace internal;

// ---- msgpack: one encoder and one decoder per record, over both the
// in-memory buffer and the stream ----

struct BufOut {
  // Held by reference, so the caller's string must outlive the adapter; encoders append to it and
  // keep what it already contains.
  std::string& s;
  std::string& Buf() { return s; }
  // The empty error means success. Memory has nothing to flush, so encoding through this adapter
  // has no step that can fail.
  util::Error Step() { return {}; }
};
// Gives the stream writer a chance to flush each time a record is complete. Nested records count
// too, so a long list can go out in pieces instead of being buffered whole.
struct StreamOut {
  msgp::StreamWriter& w;
  std::string& Buf() { return w.Buf(); }
  util::Error Step() { return w.MaybeFlush(); }
};

// EncodeList and DecodeList are defined ahead of the overloads they call, so the element types are
// declared here. StatsPayload is absent because it is never a list element.
template <class W>
util::Error Encode(const ClientGroupedStats& g, W& w);
template <class W>
util::Error Encode(const ClientStatsBucket& b, W& w);
template <class W>
util::Error Encode(const ClientStatsPayload& p, W& w);
// These declarations are needed for lookup: the records live in the enclosing namespace, and
// argument-dependent lookup does not search the unnamed namespace inside it. Without them
// DecodeList would not find the later Decode overloads.
template <class R>
util::Error Decode(R& r, ClientGroupedStats& g);
template <class R>
util::Error Decode(R& r, ClientStatsBucket& b);
template <class R>
util::Error Decode(R& r, ClientStatsPayload& p);

// Writes a msgpack fixstr: one byte 0xa0 | length, then the text. "Name" becomes 0xa4 and four
// bytes. The length has five bits, so a key must be at most 31 bytes long; the longest here,
// "AgentAggregation", has 16.
void Key(std::string& b, std::string_view k) {
  b.push_back(static_cast<char>(0xa0 | k.size()));
  b.append(k);
}

// Writes all fields, zero and empty ones included, because the map header promises a fixed number
// of entries.
template <class W>
util::Error Encode(const ClientGroupedStats& g, W& w) {
  std::string& b = w.Buf();
  // A msgpack fixmap header is 0x80 | entry count, here 13. It must equal the number of Key calls
  // below, or a reader would lose its place in the stream.
  b.push_back('\x8d');
  Key(b, "Service");
  msgp::AppendString(b, g.Service);
  Key(b, "Name");
  msgp::AppendString(b, g.Name);
  Key(b, "Resource");
  msgp::AppendString(b, g.Resource);
  Key(b, "HTTPStatusCode");
  msgp::AppendUint(b, g.HTTPStatusCode);
  Key(b, "Type");
  msgp::AppendString(b, g.Type);
  Key(b, "DBType");
  msgp::AppendString(b, g.DBType);
  Key(b, "Hits");
  msgp::AppendUint(b, g.Hits);
  Key(b, "Errors");
  msgp::AppendUint(b, g.Errors);
  Key(b, "Duration");
  msgp::AppendUint(b, g.Duration);
  Key(b, "OkSummary");
  // The sketches go out as msgpack bin rather than str, and Decode reads them back with
  // ReadBinInto; the two sides have to agree on the type.
  msgp::AppendBin(b, g.OkSummary);
  Key(b, "ErrorSummary");
  msgp::AppendBin(b, g.ErrorSummary);
  Key(b, "Synthetics");
  msgp::AppendBool(b, g.Synthetics);
  Key(b, "TopLevelHits");
  msgp::AppendUint(b, g.TopLevelHits);
  return w.Step();
}

// Writes the element count first, then each element through its own Encode overload. Since each
// element ends in Step, a stream may already have sent the header and earlier elements when a
// later one fails.
template <class W, class T>
util::Error EncodeList(const std::vector<T>& list, W& w) {
  msgp::AppendArrayHeader(w.Buf(), static_cast<uint32_t>(list.size()));
  for (const T& e : list) {
    if (auto err = Encode(e, w)) return err;
  }
  return {};
}

template <class W>
util::Error Encode(const ClientStatsBucket& b, W& w) {
  std::string& s = w.Buf();
  // Four entries follow: Start, Duration, Stats and AgentTimeShift.
  s.push_back('\x84');
  Key(s, "Start");
  msgp::AppendUint(s, b.Start);
  Key(s, "Duration");
  msgp::AppendUint(s, b.Duration);
  Key(s, "Stats");
  if (auto err = EncodeList(b.Stats, w)) return err;
  // The nested records may have flushed the stream, so the buffer is asked for again instead of
  // going on with the reference taken before the list.
  std::string& t = w.Buf();
  Key(t, "AgentTimeShift");
  // The one signed field among the records, so it takes the signed append here and ReadInt64 when
  // decoding.
  msgp::AppendInt(t, b.AgentTimeShift);
  return w.Step();
}

template <class W>
util::Error Encode(const ClientStatsPayload& p, W& w) {
  // A pointer rather than a reference, so that it can be set anew after the Stats list, during
  // which the writer may have flushed.
  std::string* s = &w.Buf();
  // 0x8c announces twelve entries, Stats and Tags each counting as one however long they are.
  s->push_back('\x8c');
  Key(*s, "Hostname");
  msgp::AppendString(*s, p.Hostname);
  Key(*s, "Env");
  msgp::AppendString(*s, p.Env);
  Key(*s, "Version");
  msgp::AppendString(*s, p.Version);
  Key(*s, "Stats");
  if (auto err = EncodeList(p.Stats, w)) return err;
  s = &w.Buf();
  Key(*s, "Lang");
  msgp::AppendString(*s, p.Lang);
  Key(*s, "TracerVersion");
  msgp::AppendString(*s, p.TracerVersion);
  Key(*s, "RuntimeID");
  msgp::AppendString(*s, p.RuntimeID);
  Key(*s, "Sequence");
  msgp::AppendUint(*s, p.Sequence);
  Key(*s, "AgentAggregation");
  msgp::AppendString(*s, p.AgentAggregation);
  Key(*s, "Service");
  msgp::AppendString(*s, p.Service);
  Key(*s, "ContainerID");
  msgp::AppendString(*s, p.ContainerID);
  Key(*s, "Tags");
  msgp::AppendArrayHeader(*s, static_cast<uint32_t>(p.Tags.size()));
  // Tags are plain strings with no Step of their own, so the whole tag list is appended before the
  // next chance to flush.
  for (const std::string& t : p.Tags) msgp::AppendString(*s, t);
  return w.Step();
}

template <class W>
util::Error Encode(const StatsPayload& p, W& w) {
  std::string* s = &w.Buf();
  // Five entries. The header counts this record's own keys; each nested record carries its own map
  // header.
  s->push_back('\x85');
  Key(*s, "AgentHostname");
  msgp::AppendString(*s, p.AgentHostname);
  Key(*s, "AgentEnv");
  msgp::AppendString(*s, p.AgentEnv);
  Key(*s, "Stats");
  if (auto err = EncodeList(p.Stats, w)) return err;
  s = &w.Buf();
  Key(*s, "AgentVersion");
  msgp::AppendString(*s, p.AgentVersion);
  Key(*s, "ClientComputed");
  msgp::AppendBool(*s, p.ClientComputed);
  return w.Step();
}

// A list is replaced by the header's count of elements, decoded in place;
// it grows as elements arrive, so a count the input cannot hold costs
// nothing before the input runs out.
template <class R, class T>
util::Error DecodeList(R& r, std::vector<T>& list) {
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return err;
  for (uint32_t i = 0; i < n; ++i) {
    // Elements already in the list are decoded over, which reuses their storage. It also means
    // that a key missing from the input leaves that element's old value in place.
    if (i == list.size()) list.emplace_back();
    if (auto err = Decode(r, list[i])) {
      // On failure, drops old elements beyond the one being read, which stays in its partly
      // decoded state. With five old elements and a failure at i = 1, the list is cut to two.
      if (list.size() > i + 1) list.resize(i + 1);
      return err;
    }
  }
  // Removes leftovers when the new list is shorter: five old elements and a header of 3 leave
  // three. A header of 0 empties the list.
  list.resize(n);
  return {};
}

// The counterpart of DecodeList for plain strings: existing strings are overwritten in place, new
// ones are added as they are read, and the final resize cuts off any surplus.
template <class R>
util::Error DecodeTags(R& r, std::vector<std::string>& list) {
  uint32_t n = 0;
  if (auto err = r.ReadArrayHeader(n)) return err;
  for (uint32_t i = 0; i < n; ++i) {
    if (i == list.size()) list.emplace_back();
    if (auto err = r.ReadStrInto(list[i])) return err;
  }
  list.resize(n);
  return {};
}

// Matches entries by key, so their order is free. A repeated key overwrites the earlier value, a
// missing one leaves the field as it was, and an empty map changes nothing.
template <class R>
util::Error Decode(R& r, ClientGroupedStats& g) {
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return err;
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    // The key is a view obtained with scratch as working storage, so it is compared before the
    // next ReadKey. Keeping scratch outside the loop lets its capacity be reused.
    if (auto err = r.ReadKey(scratch, k)) return err;
    util::Error err;
    if (k == "Service")
      err = r.ReadStrInto(g.Service);
    else if (k == "Name")
      err = r.ReadStrInto(g.Name);
    else if (k == "Resource")
      err = r.ReadStrInto(g.Resource);
    else if (k == "HTTPStatusCode")
      err = r.ReadUint32(g.HTTPStatusCode);
    else if (k == "Type")
      err = r.ReadStrInto(g.Type);
    else if (k == "DBType")
      err = r.ReadStrInto(g.DBType);
    else if (k == "Hits")
      err = r.ReadUint64(g.Hits);
    else if (k == "Errors")
      err = r.ReadUint64(g.Errors);
    else if (k == "Duration")
      err = r.ReadUint64(g.Duration);
    else if (k == "OkSummary")
      err = r.ReadBinInto(g.OkSummary);
    else if (k == "ErrorSummary")
      err = r.ReadBinInto(g.ErrorSummary);
    else if (k == "Synthetics")
      err = r.ReadBool(g.Synthetics);
    else if (k == "TopLevelHits")
      err = r.ReadUint64(g.TopLevelHits);
    else
      err = r.Skip();
    // Covers both the known fields and Skip. The value of an unknown key has to be consumed as
    // well, or the next ReadKey would start in the middle of it.
    if (err) return err;
  }
  return {};
}

// Same key-driven loop as for the grouped record. The Stats entry goes through DecodeList, so a
// second "Stats" key replaces the first list instead of extending it.
template <class R>
util::Error Decode(R& r, ClientStatsBucket& b) {
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return err;
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    if (auto err = r.ReadKey(scratch, k)) return err;
    util::Error err;
    if (k == "Start")
      err = r.ReadUint64(b.Start);
    else if (k == "Duration")
      err = r.ReadUint64(b.Duration);
    else if (k == "Stats")
      err = DecodeList(r, b.Stats);
    else if (k == "AgentTimeShift")
      err = r.ReadInt64(b.AgentTimeShift);
    else
      err = r.Skip();
    if (err) return err;
  }
  return {};
}

// Stats and Tags are replaced by what the input holds, while a payload without those keys keeps
// its present lists.
template <class R>
util::Error Decode(R& r, ClientStatsPayload& p) {
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return err;
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    if (auto err = r.ReadKey(scratch, k)) return err;
    util::Error err;
    if (k == "Hostname")
      err = r.ReadStrInto(p.Hostname);
    else if (k == "Env")
      err = r.ReadStrInto(p.Env);
    else if (k == "Version")
      err = r.ReadStrInto(p.Version);
    else if (k == "Stats")
      err = DecodeList(r, p.Stats);
    else if (k == "Lang")
      err = r.ReadStrInto(p.Lang);
    else if (k == "TracerVersion")
      err = r.ReadStrInto(p.TracerVersion);
    else if (k == "RuntimeID")
      err = r.ReadStrInto(p.RuntimeID);
    else if (k == "Sequence")
      err = r.ReadUint64(p.Sequence);
    else if (k == "AgentAggregation")
      err = r.ReadStrInto(p.AgentAggregation);
    else if (k == "Service")
      err = r.ReadStrInto(p.Service);
    else if (k == "ContainerID")
      err = r.ReadStrInto(p.ContainerID);
    else if (k == "Tags")
      err = DecodeTags(r, p.Tags);
    else
      err = r.Skip();
    if (err) return err;
  }
  return {};
}

// The outermost level, reached directly from DecodeMsg and UnmarshalMsg. Its Stats list leads down
// through the other three overloads, so the nesting is bounded by the record types and not by the
// input.
template <class R>
util::Error Decode(R& r, StatsPayload& p) {
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return err;
  std::string scratch;
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k;
    if (auto err = r.ReadKey(scratch, k)) return err;
    util::Error err;
    if (k == "AgentHostname")
      err = r.ReadStrInto(p.AgentHostname);
    else if (k == "AgentEnv")
      err = r.ReadStrInto(p.AgentEnv);
    else if (k == "Stats")
      err = DecodeList(r, p.Stats);
    else if (k == "AgentVersion")
      err = r.ReadStrInto(p.AgentVersion);
    else if (k == "ClientComputed")
      err = r.ReadBool(p.ClientComputed);
    else
      err = r.Skip();
    if (err) return err;
  }
  return {};
}

// ---- protobuf ----

util::Error WrongType(int wt, std::string_view field) { return wire::ErrWrongWireType(wt, field); }

// Reads one field: a text or bytes field (wt 2), an integer (wt 0), or
// an unknown one (skipped).
struct ProtoField {
  // The loop fills either bytes or u, depending on the wire type, and the other keeps its default.
  // A take function must therefore read the member that fits the table entry of num.
  int32_t num = 0;
  int wt = 0;
  std::string_view bytes;
  uint64_t u = 0;
};

// The common decoding loop: fn(field) returns the field's expected wire
// type (-1 for unknown fields) and its name; `take` stores the value.
template <class Table, class Take>
util::Error ProtoLoop(std::string_view in, std::string_view msg, Table table, Take take) {
  wire::Reader r(in, msg);
  while (!r.Done()) {
    // Built anew for each field, so no value carries over from the previous one.
    ProtoField f;
    if (auto err = r.NextField(f.num, f.wt)) return err;
    // The table is consulted before the payload is read, as the expected type decides both whether
    // to skip and how to read.
    auto [want, name] = table(f.num);
    if (want < 0) {
      if (auto err = r.Skip(f.wt)) return err;
      continue;
    }
    // A known field with another wire type ends decoding with an error that names the field; it is
    // not skipped as an unknown field would be.
    if (f.wt != want) return WrongType(f.wt, name);
    if (want == wire::kBytes) {
      if (auto err = r.ReadBytes(f.bytes)) return err;
    } else {
      // Reached for each expected type other than kBytes, which holds because the tables list just
      // 2 and 0 for known fields. A field of another type would need its own branch.
      if (auto err = r.ReadVarint(f.u)) return err;
    }
    // An error from take stops the loop too; this is how a failure in a nested record reaches the
    // outer Unmarshal.
    if (auto err = take(f)) return err;
  }
  return {};
}

// The field number is the array index, with slot 0 as the "unknown" entry. Field 4 gives {0,
// "HTTPStatusCode"}, while 14 or a negative number gives {-1, ""}. The upper bound must follow the
// array's length, and the order must match the case numbers in Unmarshal.
std::pair<int, std::string_view> GroupedFields(int32_t n) {
  static constexpr std::pair<int, std::string_view> kFields[] = {
      {-1, ""},         {2, "Service"},      {2, "Name"},       {2, "Resource"},    {0, "HTTPStatusCode"},
      {2, "Type"},      {2, "DBType"},       {0, "Hits"},       {0, "Errors"},      {0, "Duration"},
      {2, "OkSummary"}, {2, "ErrorSummary"}, {0, "Synthetics"}, {0, "TopLevelHits"}};
  return n >= 1 && n <= 13 ? kFields[n] : kFields[0];
}
// AgentTimeShift is listed as a varint (0) although it is signed; Unmarshal converts the raw 64
// bits.
std::pair<int, std::string_view> BucketFields(int32_t n) {
  static constexpr std::pair<int, std::string_view> kFields[] = {
      {-1, ""}, {0, "Start"}, {0, "Duration"}, {2, "Stats"}, {0, "AgentTimeShift"}};
  return n >= 1 && n <= 4 ? kFields[n] : kFields[0];
}
// Stats and Tags look like any length-delimited field here. That they repeat shows only in
// Unmarshal, which appends one element per occurrence.
std::pair<int, std::string_view> ClientFields(int32_t n) {
  static constexpr std::pair<int, std::string_view> kFields[] = {
      {-1, ""},       {2, "Hostname"},      {2, "Env"},       {2, "Version"},  {2, "Stats"},
      {2, "Lang"},    {2, "TracerVersion"}, {2, "RuntimeID"}, {0, "Sequence"}, {2, "AgentAggregation"},
      {2, "Service"}, {2, "ContainerID"},   {2, "Tags"}};
  return n >= 1 && n <= 12 ? kFields[n] : kFields[0];
}
std::pair<int, std::string_view> PayloadFields(int32_t n) {
  static constexpr std::pair<int, std::string_view> kFields[] = {
      {-1, ""}, {2, "AgentHostname"}, {2, "AgentEnv"}, {2, "Stats"}, {2, "AgentVersion"}, {0, "ClientComputed"}};
  return n >= 1 && n <= 5 ? kFields[n] : kFields[0];
}

// Adds up the encoded size of each element as a field of its own, since a repeated message is
// written with a tag and length per element. An empty list takes no bytes.
template <class T>
size_t ListSize(int field, const std::vector<T>& list) {
  size_t n = 0;
  for (const T& e : list) n += SizeMessage(field, e.Size());
  return n;
}
template <class T>
char* PutList(char* p, int field, const std::vector<T>& list) {
  for (const T& e : list) {
    // The length goes before the body, so Size() must equal what MarshalTo then writes. Sizes are
    // not cached: a nested record is measured again at each level that encloses it.
    p = PutVarint(PutTag(p, field, wire::kBytes), e.Size());
    p += e.MarshalTo(p);
  }
  return p;
}
// False is left out altogether. True takes two bytes, a tag and the value 1, which is what the "?
// 2 : 0" terms in the Size methods count; that holds for field numbers up to 15, whose tag fits in
// one byte.
inline char* PutBool(char* p, int field, bool b) {
  if (!b) return p;
  p = PutTag(p, field, wire::kVarint);
  *p++ = 1;
  return p;
}

// Allocates once and lets MarshalTo fill the string. MarshalTo gets no buffer length, so a Size()
// that is too small would make it write past the end.
template <class T>
std::string MarshalExact(const T& t) {
  std::string out(t.Size(), '\0');
  (void)t.MarshalTo(out.data());  // exactly Size() bytes
  return out;
}

// Prints each element between an opening and a closing marker under the same name, so a list of
// three appears as three entries and an empty one not at all.
template <class T>
void TextList(std::string& out, std::string_view name, const std::vector<T>& list) {
  for (const T& e : list) {
    TextOpen(out, name);
    out.append(e.String());
    TextClose(out);
  }
}

}  // namespace

// ---- ClientGroupedStats ----

util::Error ClientGroupedStats::EncodeMsg(msgp::StreamWriter& w) const {
  StreamOut o{w};
  return Encode(*this, o);
}
// Appends the record after whatever out already holds, so several records can be written one after
// another into one string.
void ClientGroupedStats::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  BufOut o{out};
  (void)Encode(*this, o);  // writing to memory cannot fail
}
// StartMessage is called once per top-level record. Nested records go straight to Decode and so
// belong to the message already started.
util::Error ClientGroupedStats::DecodeMsg(msgp::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
// Returns the input left after this record, which can be passed in again to read the next one. On
// failure the error is returned and the fields decoded so far stay changed.
std::expected<std::string_view, util::Error> ClientGroupedStats::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  if (auto err = Decode(r, *this)) return std::unexpected(err);
  return r.Rest();
}
// An upper bound, not the exact size. The constant covers the map header and keys (118 bytes) plus
// the widest msgpack form of each value without its text or bytes (77): 5 per string or bin
// header, 5 for the status code, 9 per 64-bit integer and 1 for the bool.
size_t ClientGroupedStats::Msgsize() const {
  return 195 + Service.size() + Name.size() + Resource.size() + Type.size() + DBType.size() + OkSummary.size() +
         ErrorSummary.size();
}
// The exact protobuf length. Each term has to follow the same rule for leaving out a field as its
// Put call in MarshalTo, because Marshal and PutList both rely on the two being equal.
size_t ClientGroupedStats::Size() const {
  return SizeString(1, Service) + SizeString(2, Name) + SizeString(3, Resource) + SizeUint(4, HTTPStatusCode) +
         SizeString(5, Type) + SizeString(6, DBType) + SizeUint(7, Hits) + SizeUint(8, Errors) + SizeUint(9, Duration) +
         SizeString(10, OkSummary) + SizeString(11, ErrorSummary) + (Synthetics ? 2 : 0) + SizeUint(13, TopLevelHits);
}
// Writes fields in ascending number without checking space, so buf must have room for Size()
// bytes. Returns the count written, which PutList uses to move on to the next element.
size_t ClientGroupedStats::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutString(p, 1, Service);
  p = PutString(p, 2, Name);
  p = PutString(p, 3, Resource);
  p = PutUint(p, 4, HTTPStatusCode);
  p = PutString(p, 5, Type);
  p = PutString(p, 6, DBType);
  p = PutUint(p, 7, Hits);
  p = PutUint(p, 8, Errors);
  p = PutUint(p, 9, Duration);
  p = PutString(p, 10, OkSummary);
  p = PutString(p, 11, ErrorSummary);
  p = PutBool(p, 12, Synthetics);
  p = PutUint(p, 13, TopLevelHits);
  return static_cast<size_t>(p - buf);
}
std::string ClientGroupedStats::Marshal() const { return MarshalExact(*this); }
// Merges into the record: fields absent from the input keep their values, and a repeated field
// takes the last one. The assign calls copy the bytes, so the record does not depend on the input
// afterwards.
util::Error ClientGroupedStats::Unmarshal(std::string_view in) {
  return ProtoLoop(in, "ClientGroupedStats", GroupedFields, [this](const ProtoField& f) -> util::Error {
    switch (f.num) {
      case 1:
        Service.assign(f.bytes);
        break;
      case 2:
        Name.assign(f.bytes);
        break;
      case 3:
        Resource.assign(f.bytes);
        break;
      case 4:
        // Keeps the low 32 bits of the varint, so 4294967496 (2^32 + 200) is stored as 200.
        HTTPStatusCode = static_cast<uint32_t>(f.u);
        break;
      case 5:
        Type.assign(f.bytes);
        break;
      case 6:
        DBType.assign(f.bytes);
        break;
      case 7:
        Hits = f.u;
        break;
      case 8:
        Errors = f.u;
        break;
      case 9:
        Duration = f.u;
        break;
      case 10:
        OkSummary.assign(f.bytes);
        break;
      case 11:
        ErrorSummary.assign(f.bytes);
        break;
      case 12:
        Synthetics = f.u != 0;
        break;
      case 13:
        TopLevelHits = f.u;
        break;
    }
    return {};
  });
}
// Leaves out empty, zero and false fields, so a default record gives an empty string. The labels
// are separate from the msgpack keys: "HTTP_status_code" here, "HTTPStatusCode" there.
std::string ClientGroupedStats::String() const {
  std::string out;
  if (!Service.empty()) TextString(out, "service", Service);
  if (!Name.empty()) TextString(out, "name", Name);
  if (!Resource.empty()) TextString(out, "resource", Resource);
  if (HTTPStatusCode != 0) TextUint(out, "HTTP_status_code", HTTPStatusCode);
  if (!Type.empty()) TextString(out, "type", Type);
  if (!DBType.empty()) TextString(out, "DB_type", DBType);
  if (Hits != 0) TextUint(out, "hits", Hits);
  if (Errors != 0) TextUint(out, "errors", Errors);
  if (Duration != 0) TextUint(out, "duration", Duration);
  if (!OkSummary.empty()) TextString(out, "okSummary", OkSummary);
  if (!ErrorSummary.empty()) TextString(out, "errorSummary", ErrorSummary);
  if (Synthetics) TextBool(out, "synthetics", true);
  if (TopLevelHits != 0) TextUint(out, "topLevelHits", TopLevelHits);
  return out;
}
DescriptorRef ClientGroupedStats::Descriptor() { return {FileDescriptor("stats.proto"), {3}}; }

// ---- ClientStatsBucket ----

util::Error ClientStatsBucket::EncodeMsg(msgp::StreamWriter& w) const {
  StreamOut o{w};
  return Encode(*this, o);
}
void ClientStatsBucket::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  BufOut o{out};
  (void)Encode(*this, o);  // writing to memory cannot fail
}
util::Error ClientStatsBucket::DecodeMsg(msgp::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
std::expected<std::string_view, util::Error> ClientStatsBucket::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  if (auto err = Decode(r, *this)) return std::unexpected(err);
  return r.Rest();
}
size_t ClientStatsBucket::Msgsize() const {
  // Map header and keys take 37 bytes, the three integers up to 9 each and the array header up to
  // 5, which makes 69. The groups then add their own bounds.
  size_t n = 69;
  for (const auto& g : Stats) n += g.Msgsize();
  return n;
}
size_t ClientStatsBucket::Size() const {
  // The cast keeps the two's complement bits, so a negative shift is sized as a large unsigned
  // number: -1 takes a ten-byte varint besides its tag. MarshalTo uses the same cast, which keeps
  // size and output equal.
  return SizeUint(1, Start) + SizeUint(2, Duration) + ListSize(3, Stats) +
         SizeUint(4, static_cast<uint64_t>(AgentTimeShift));
}
size_t ClientStatsBucket::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutUint(p, 1, Start);
  p = PutUint(p, 2, Duration);
  p = PutList(p, 3, Stats);
  p = PutUint(p, 4, static_cast<uint64_t>(AgentTimeShift));
  return static_cast<size_t>(p - buf);
}
std::string ClientStatsBucket::Marshal() const { return MarshalExact(*this); }
util::Error ClientStatsBucket::Unmarshal(std::string_view in) {
  return ProtoLoop(in, "ClientStatsBucket", BucketFields, [this](const ProtoField& f) -> util::Error {
    switch (f.num) {
      case 1:
        Start = f.u;
        break;
      case 2:
        Duration = f.u;
        break;
      case 3:
        // Each occurrence adds one bucket entry, so unmarshalling into a filled record extends the
        // list, whereas the msgpack decoder replaces it. If the nested Unmarshal fails, the partly
        // filled element stays at the end.
        Stats.emplace_back();
        return Stats.back().Unmarshal(f.bytes);
      case 4:
        // Reverses the unsigned cast made when writing, so negative shifts come back unchanged.
        AgentTimeShift = static_cast<int64_t>(f.u);
        break;
    }
    return {};
  });
}
std::string ClientStatsBucket::String() const {
  std::string out;
  if (Start != 0) TextUint(out, "start", Start);
  if (Duration != 0) TextUint(out, "duration", Duration);
  TextList(out, "stats", Stats);
  if (AgentTimeShift != 0) TextInt(out, "agentTimeShift", AgentTimeShift);
  return out;
}
DescriptorRef ClientStatsBucket::Descriptor() { return {FileDescriptor("stats.proto"), {2}}; }

// ---- ClientStatsPayload ----

util::Error ClientStatsPayload::EncodeMsg(msgp::StreamWriter& w) const {
  StreamOut o{w};
  return Encode(*this, o);
}
void ClientStatsPayload::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  BufOut o{out};
  (void)Encode(*this, o);  // writing to memory cannot fail
}
util::Error ClientStatsPayload::DecodeMsg(msgp::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
std::expected<std::string_view, util::Error> ClientStatsPayload::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  if (auto err = Decode(r, *this)) return std::unexpected(err);
  return r.Rest();
}
size_t ClientStatsPayload::Msgsize() const {
  // The constant is made up of 108 bytes for the map header and keys and 64 for the value headers:
  // nine strings and two arrays at 5 each, and Sequence at 9.
  size_t n = 172 + Hostname.size() + Env.size() + Version.size() + Lang.size() + TracerVersion.size() +
             RuntimeID.size() + AgentAggregation.size() + Service.size() + ContainerID.size();
  for (const auto& b : Stats) n += b.Msgsize();
  // Five bytes is the widest msgpack string header, a marker and a 32-bit length.
  for (const auto& t : Tags) n += 5 + t.size();
  return n;
}
size_t ClientStatsPayload::Size() const {
  size_t n = SizeString(1, Hostname) + SizeString(2, Env) + SizeString(3, Version) + ListSize(4, Stats) +
             SizeString(5, Lang) + SizeString(6, TracerVersion) + SizeString(7, RuntimeID) + SizeUint(8, Sequence) +
             SizeString(9, AgentAggregation) + SizeString(10, Service) + SizeString(11, ContainerID);
  // Counted for each tag, whatever its length, to match PutBytes in MarshalTo. The tags "a" and ""
  // take 3 + 2 = 5 bytes; dropping the empty one would change the number of tags after a round
  // trip.
  for (const auto& t : Tags) n += wire::SizeBytesField(12, t.size());
  return n;
}
size_t ClientStatsPayload::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutString(p, 1, Hostname);
  p = PutString(p, 2, Env);
  p = PutString(p, 3, Version);
  p = PutList(p, 4, Stats);
  p = PutString(p, 5, Lang);
  p = PutString(p, 6, TracerVersion);
  p = PutString(p, 7, RuntimeID);
  p = PutUint(p, 8, Sequence);
  p = PutString(p, 9, AgentAggregation);
  p = PutString(p, 10, Service);
  p = PutString(p, 11, ContainerID);
  for (const auto& t : Tags) p = PutBytes(p, 12, t);  // empty tags included
  return static_cast<size_t>(p - buf);
}
std::string ClientStatsPayload::Marshal() const { return MarshalExact(*this); }
util::Error ClientStatsPayload::Unmarshal(std::string_view in) {
  return ProtoLoop(in, "ClientStatsPayload", ClientFields, [this](const ProtoField& f) -> util::Error {
    switch (f.num) {
      case 1:
        Hostname.assign(f.bytes);
        break;
      case 2:
        Env.assign(f.bytes);
        break;
      case 3:
        Version.assign(f.bytes);
        break;
      case 4:
        // The nested record parses just its own slice of the input, so the end of a bucket is set
        // by the length prefix read in ProtoLoop.
        Stats.emplace_back();
        return Stats.back().Unmarshal(f.bytes);
      case 5:
        Lang.assign(f.bytes);
        break;
      case 6:
        TracerVersion.assign(f.bytes);
        break;
      case 7:
        RuntimeID.assign(f.bytes);
        break;
      case 8:
        Sequence = f.u;
        break;
      case 9:
        AgentAggregation.assign(f.bytes);
        break;
      case 10:
        Service.assign(f.bytes);
        break;
      case 11:
        ContainerID.assign(f.bytes);
        break;
      case 12:
        // Appends a copy of the bytes, so tags gather over repeated fields and over repeated
        // calls, while the single text fields above are overwritten.
        Tags.emplace_back(f.bytes);
        break;
    }
    return {};
  });
}
std::string ClientStatsPayload::String() const {
  std::string out;
  if (!Hostname.empty()) TextString(out, "hostname", Hostname);
  if (!Env.empty()) TextString(out, "env", Env);
  if (!Version.empty()) TextString(out, "version", Version);
  TextList(out, "stats", Stats);
  if (!Lang.empty()) TextString(out, "lang", Lang);
  if (!TracerVersion.empty()) TextString(out, "tracerVersion", TracerVersion);
  if (!RuntimeID.empty()) TextString(out, "runtimeID", RuntimeID);
  if (Sequence != 0) TextUint(out, "sequence", Sequence);
  if (!AgentAggregation.empty()) TextString(out, "agentAggregation", AgentAggregation);
  if (!Service.empty()) TextString(out, "service", Service);
  if (!ContainerID.empty()) TextString(out, "containerID", ContainerID);
  // Tags are printed without an emptiness test, so the text shows as many entries as the list
  // holds.
  for (const auto& t : Tags) TextString(out, "tags", t);
  return out;
}
DescriptorRef ClientStatsPayload::Descriptor() { return {FileDescriptor("stats.proto"), {1}}; }

// ---- StatsPayload ----

util::Error StatsPayload::EncodeMsg(msgp::StreamWriter& w) const {
  StreamOut o{w};
  return Encode(*this, o);
}
void StatsPayload::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  BufOut o{out};
  (void)Encode(*this, o);  // writing to memory cannot fail
}
util::Error StatsPayload::DecodeMsg(msgp::StreamReader& r) {
  r.StartMessage();
  return Decode(r, *this);
}
std::expected<std::string_view, util::Error> StatsPayload::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  if (auto err = Decode(r, *this)) return std::unexpected(err);
  return r.Rest();
}
size_t StatsPayload::Msgsize() const {
  // 58 bytes of map header and keys plus 21 for three string headers, one array header and the
  // bool. Each client payload adds its own bound, so the call walks the whole tree.
  size_t n = 79 + AgentHostname.size() + AgentEnv.size() + AgentVersion.size();
  for (const auto& c : Stats) n += c.Msgsize();
  return n;
}
// Has to walk all nested records, since the length of each one goes into its prefix and thereby
// into the total.
size_t StatsPayload::Size() const {
  return SizeString(1, AgentHostname) + SizeString(2, AgentEnv) + ListSize(3, Stats) + SizeString(4, AgentVersion) +
         (ClientComputed ? 2 : 0);
}
size_t StatsPayload::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutString(p, 1, AgentHostname);
  p = PutString(p, 2, AgentEnv);
  p = PutList(p, 3, Stats);
  p = PutString(p, 4, AgentVersion);
  p = PutBool(p, 5, ClientComputed);
  return static_cast<size_t>(p - buf);
}
std::string StatsPayload::Marshal() const { return MarshalExact(*this); }
util::Error StatsPayload::Unmarshal(std::string_view in) {
  return ProtoLoop(in, "StatsPayload", PayloadFields, [this](const ProtoField& f) -> util::Error {
    switch (f.num) {
      case 1:
        AgentHostname.assign(f.bytes);
        break;
      case 2:
        AgentEnv.assign(f.bytes);
        break;
      case 3:
        // The new element is filled in place at the back of the list, which avoids copying a
        // decoded payload with its nested lists.
        Stats.emplace_back();
        return Stats.back().Unmarshal(f.bytes);
      case 4:
        AgentVersion.assign(f.bytes);
        break;
      case 5:
        ClientComputed = f.u != 0;
        break;
    }
    return {};
  });
}
std::string StatsPayload::String() const {
  std::string out;
  if (!AgentHostname.empty()) TextString(out, "agentHostname", AgentHostname);
  if (!AgentEnv.empty()) TextString(out, "agentEnv", AgentEnv);
  TextList(out, "stats", Stats);
  if (!AgentVersion.empty()) TextString(out, "agentVersion", AgentVersion);
  if (ClientComputed) TextBool(out, "clientComputed", true);
  return out;
}
DescriptorRef StatsPayload::Descriptor() { return {FileDescriptor("stats.proto"), {0}}; }

// Measures one field at the front and ignores what follows. For the bytes 08 96 01 the tag is 8,
// its wire type 0, the value takes two bytes and the result is 3.
std::expected<size_t, util::Error> SkipStats(std::string_view in) {
  wire::Reader r(in, {});
  uint64_t tag = 0;
  if (auto err = r.ReadVarint(tag)) return std::unexpected(err);
  // The low three bits of a protobuf tag are the wire type, which is all Skip needs to find the
  // end; the field number in the upper bits plays no part.
  if (auto err = r.Skip(static_cast<int>(tag & 7))) return std::unexpected(err);
  return r.Offset();
}

}  // namespace kelvane::trace::pb
