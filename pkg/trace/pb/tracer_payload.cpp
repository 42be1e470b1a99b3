/*
 * Converts trace chunks, and the payloads that carry them, to and from msgpack and protobuf, and
 * edits a payload's chunk list in between. The payload codecs pass chunks to the chunk codecs,
 * which pass spans on in turn, and both levels share the tag helpers. Size and MarshalTo work as a
 * pair: Marshal allocates what Size reports and MarshalTo fills it without being told the length,
 * so a field change must reach both. Decoders write into the object as they go, so a failed decode
 * leaves the fields read so far. Payloads split by Cut share one tag map, which the decoders
 * replace rather than modify while it is shared.
 */
#include "pkg/trace/pb/tracer_payload.h"

#include <algorithm>

#include "pkg/trace/pb/internal/codec.h"
#include "pkg/trace/pb/internal/registry.h"

namespace kelvane::trace::pb {

namespace internal {
util::Error ReadSpans(msgp::Reader& r, Trace& t, uint32_t n, std::string_view prefix, int64_t trace);
void WriteSpans(const Trace& t, std::string& out);
size_t SpansMsgsize(const Trace& t);
}  // namespace internal

namespace {

namespace wire = relaypack::wire;
using namespace internal;

// Strict text map of chunks and payloads: str keys and values, stored as
// received; context "Tags" for the header and keys, "Tags/<key>" for values.
util::Error ReadTags(msgp::Reader& r, StringMap& m) {
  uint32_t n = 0;
  // An error converts to true when it holds a failure, so this pattern returns early, and the
  // empty value returned at the end means success.
  if (auto err = r.ReadMapHeader(n)) return msgp::WithContext(err, "Tags");
  // The incoming map replaces the old one; entries from an earlier decode do not survive.
  m.clear();
  // The count comes from the input and no entry has been read yet, so a header claiming a million
  // pairs still reserves only 64 slots here.
  m.reserve(std::min<uint32_t>(n, 64));  // larger maps grow as entries arrive
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view k, v;
    if (auto err = r.ReadStr(k)) return msgp::WithContext(err, "Tags");
    if (auto err = r.ReadStr(v)) return msgp::WithContext(err, "Tags/" + std::string(k));
    m.Set(k, v);
  }
  return {};
}

// A missing map is written as an empty one, because the enclosing map header has already promised
// a fixed number of pairs and leaving this value out would shift everything after it. Read back
// from msgpack, an unset map therefore becomes a set but empty one.
void WriteTags(const StringMap* m, std::string& out) {
  msgp::AppendMapHeader(out, m ? static_cast<uint32_t>(m->size()) : 0);
  if (m == nullptr) return;
  for (const auto& e : *m) {
    msgp::AppendString(out, e.key);
    msgp::AppendString(out, e.value);
  }
}

// Upper bound for the entries only; the callers' constants cover the map header. The 10 allows a
// 5-byte length header for both key and value: "env" with "prod" counts 3 + 4 + 10 = 17 bytes,
// though short strings need just 1 header byte each.
size_t TagsMsgsize(const StringMap* m) {
  size_t n = 0;
  if (m) {
    for (const auto& e : *m) n += e.key.size() + e.value.size() + 10;
  }
  return n;
}

// A protobuf map is a repeated entry message, so each pair pays for its own tag and length. With
// field 4, "a" and "b" make a 6-byte entry and 8 bytes in all. Unset and empty maps both give 0
// and look the same on the wire.
size_t TagsSize(int field, const StringMap* m) {
  size_t n = 0;
  if (m) {
    for (const auto& e : *m) n += SizeMessage(field, SizeStringEntry(e.key, e.value));
  }
  return n;
}

// Must write the same entries that TagsSize counts; returns the position just past the last byte
// written.
char* PutTags(char* p, int field, const StringMap* m) {
  if (m) {
    for (const auto& e : *m) p = PutStringEntry(p, field, e.key, e.value);
  }
  return p;
}

void TextTags(std::string& out, const StringMap* m) {
  if (m == nullptr) return;
  for (const auto& e : *m) {
    TextOpen(out, "tags");
    TextString(out, "key", e.key);
    TextString(out, "value", e.value);
    TextClose(out);
  }
}

// A null span counts as a message of length 0, so Size and MarshalTo agree on it.
size_t SpanEntrySize(const SpanPtr& s) { return s ? s->Size() : 0; }

}  // namespace

// ---- TraceChunk: msgpack ----

size_t TraceChunk::Msgsize() const {
  // 63 is the worst case for the fixed parts: 1 byte of map header, 41 for the five keys with
  // their length bytes, 5 each for the priority, the origin header, the span array header and the
  // tag map header, and 1 for the bool. Adding or renaming a key changes this sum.
  return 63 + Origin.size() + SpansMsgsize(Spans) + TagsMsgsize(Tags ? &*Tags : nullptr);
}

void TraceChunk::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  // 0x85 is a msgpack map header for five pairs, so exactly five keys must follow. Each key
  // literal starts with 0xa0 plus its length, as in 0xa8 for the 8 letters of "priority".
  out.push_back('\x85');
  out.append("\xa8priority");
  msgp::AppendInt(out, Priority);
  out.append("\xa6origin");
  msgp::AppendString(out, Origin);
  out.append("\xa5spans");
  WriteSpans(Spans, out);
  out.append("\xa4tags");
  WriteTags(Tags ? &*Tags : nullptr, out);
  // The literal is split because a hex escape takes in every hex digit after it, and the "d" of
  // "dropped_trace" would become part of the escape.
  out.append(
      "\xad"
      "dropped_trace");
  msgp::AppendBool(out, DroppedTrace);
}

// Keys may come in any order, and a key that is absent leaves its field as it was, so decoding
// into a used object merges with the old content unless Reset is called first. The result is the
// input left after this map, which lets a caller continue from there.
std::expected<std::string_view, util::Error> TraceChunk::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view key;
    if (auto err = r.ReadStrOrBin(key)) return std::unexpected(err);
    if (key == "priority") {
      if (auto err = r.ReadInt32(Priority)) return std::unexpected(msgp::WithContext(err, "Priority"));
    } else if (key == "origin") {
      std::string_view v;
      if (auto err = r.ReadStr(v)) return std::unexpected(msgp::WithContext(err, "Origin"));
      Origin.assign(v.data(), v.size());
    } else if (key == "spans") {
      uint32_t m = 0;
      if (auto err = r.ReadArrayHeader(m)) return std::unexpected(msgp::WithContext(err, "Spans"));
      if (auto err = ReadSpans(r, Spans, m, "Spans/", -1)) return std::unexpected(err);
    } else if (key == "tags") {
      // Tags becomes set as soon as the key appears, even when its map is empty.
      if (!Tags) Tags.emplace();
      if (auto err = ReadTags(r, *Tags)) return std::unexpected(err);
    } else if (key == "dropped_trace") {
      if (auto err = r.ReadBool(DroppedTrace)) return std::unexpected(msgp::WithContext(err, "DroppedTrace"));
    } else {
      // The value of an unknown key has to be consumed too, or it would be read as the next key.
      if (auto err = r.Skip()) return std::unexpected(err);
    }
  }
  return r.Rest();
}

// ---- TraceChunk: protobuf ----

size_t TraceChunk::Size() const {
  // Sign extension to 64 bits is how protobuf encodes a negative int32: -1 becomes 64 one bits and
  // takes a 10-byte varint. MarshalTo uses the same casts, so the two lengths match.
  size_t n = SizeUint(1, static_cast<uint64_t>(static_cast<int64_t>(Priority))) + SizeString(2, Origin);
  for (const auto& s : Spans) n += SizeMessage(3, SpanEntrySize(s));
  n += TagsSize(4, Tags ? &*Tags : nullptr);
  // One tag byte and one value byte; false is left out and reads back as the default.
  if (DroppedTrace) n += 2;
  return n;
}

// Writes fields in ascending order and returns the byte count. The buffer must have room for at
// least Size() bytes.
size_t TraceChunk::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutUint(p, 1, static_cast<uint64_t>(static_cast<int64_t>(Priority)));
  p = PutString(p, 2, Origin);
  for (const auto& s : Spans) {
    const size_t sz = SpanEntrySize(s);
    // The length goes before the body, so it must equal what the span's own MarshalTo then writes.
    // A null span gets length 0 and no body.
    p = PutVarint(PutTag(p, 3, wire::kBytes), sz);
    if (s) p += s->MarshalTo(p);
  }
  p = PutTags(p, 4, Tags ? &*Tags : nullptr);
  // 0x28 is the tag of field 5 with varint wire type (5 * 8 + 0 = 40), and 0x01 is true.
  if (DroppedTrace) {
    *p++ = 0x28;
    *p++ = 0x01;
  }
  return static_cast<size_t>(p - buf);
}

std::string TraceChunk::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}

// Repeated fields append and tags are added to the existing map, so unlike the msgpack reader this
// one extends the lists of a used object.
util::Error TraceChunk::Unmarshal(std::string_view in) {
  wire::Reader r(in, "TraceChunk");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    std::string_view v;
    uint64_t u = 0;
    switch (field) {
      case 1:
        if (wt != wire::kVarint) return wire::ErrWrongWireType(wt, "Priority");
        if (auto err = r.ReadVarint(u)) return err;
        // Keeping the low 32 bits undoes the sign extension done when writing: 64 one bits become
        // 0xFFFFFFFF, which is -1 again.
        Priority = static_cast<int32_t>(static_cast<uint32_t>(u));
        break;
      case 2:
        if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, "Origin");
        if (auto err = r.ReadBytes(v)) return err;
        Origin.assign(v.data(), v.size());
        break;
      case 3: {
        if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, "Spans");
        if (auto err = r.ReadBytes(v)) return err;
        // An entry written for a null span comes back as a default span, not as null. The span
        // joins the list before it is parsed, so on failure a partly read one stays at the end.
        Spans.push_back(std::make_unique<Span>());
        if (auto err = Spans.back()->Unmarshal(v)) return err;
        break;
      }
      case 4: {
        if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, "Tags");
        if (auto err = r.ReadBytes(v)) return err;
        std::string_view key, value;
        // Each occurrence of this field carries one key and value, so the map is built up over
        // several passes of the loop.
        if (auto err = ReadStringEntry(v, key, value)) return err;
        if (!Tags) Tags.emplace();
        Tags->Set(key, value);
        break;
      }
      case 5:
        if (wt != wire::kVarint) return wire::ErrWrongWireType(wt, "DroppedTrace");
        if (auto err = r.ReadVarint(u)) return err;
        DroppedTrace = u != 0;
        break;
      default:
        if (auto err = r.Skip(wt)) return err;
    }
  }
  return {};
}

// Fields at their default are left out, so a default chunk gives an empty string, while a null
// span still shows as an empty block.
std::string TraceChunk::String() const {
  std::string out;
  if (Priority != 0) TextInt(out, "priority", Priority);
  if (!Origin.empty()) TextString(out, "origin", Origin);
  for (const auto& s : Spans) {
    TextOpen(out, "spans");
    if (s) out.append(s->String());
    TextClose(out);
  }
  TextTags(out, Tags ? &*Tags : nullptr);
  if (DroppedTrace) TextBool(out, "droppedTrace", true);
  return out;
}

DescriptorRef TraceChunk::Descriptor() { return {FileDescriptor("tracer_payload.proto"), {0}}; }

// ---- TracerPayload: pipeline operations ----

TracerPayload TracerPayload::Cut(int64_t i) {
  const auto n = static_cast<int64_t>(Chunks.size());
  // Clamping makes a negative i cut nothing and a too large i take everything. With 5 chunks, 2
  // leaves 3 here, -1 leaves 5 and 9 leaves none.
  i = std::clamp<int64_t>(i, 0, n);
  TracerPayload head;
  head.ContainerID = ContainerID;
  head.LanguageName = LanguageName;
  head.LanguageVersion = LanguageVersion;
  head.TracerVersion = TracerVersion;
  head.RuntimeID = RuntimeID;
  // Copies the pointer, not the map. The use count rises above 1, which is what makes both
  // decoders switch to a map of their own before writing.
  head.Tags = Tags;
  head.Env = Env;
  head.Hostname = Hostname;
  head.VizVersion = VizVersion;
  head.Chunks.reserve(static_cast<size_t>(i));
  std::move(Chunks.begin(), Chunks.begin() + i, std::back_inserter(head.Chunks));
  // The move leaves null pointers in the first i places; erasing them shifts the remaining chunks
  // to the front in their old order.
  Chunks.erase(Chunks.begin(), Chunks.begin() + i);
  return head;
}

// Runs in constant time but does not keep the order: removing 1 from A, B, C, D gives A, D, C. A
// loop that removes while walking forward must look at position i again. When i is the last
// position the chunk is moved onto itself, which unique_ptr permits, and then popped.
void TracerPayload::RemoveChunk(int64_t i) {
  const auto n = static_cast<int64_t>(Chunks.size());
  if (i < 0 || i >= n) return;
  Chunks[static_cast<size_t>(i)] = std::move(Chunks.back());
  Chunks.pop_back();
}

// Keeps the order of what remains. One null chunk and two null spans return 3; a chunk whose spans
// were all null stays in the list with no spans.
size_t DropEmpty(TracerPayload& p) {
  size_t dropped = 0;
  auto it = std::remove(p.Chunks.begin(), p.Chunks.end(), nullptr);
  dropped += static_cast<size_t>(p.Chunks.end() - it);
  // Null chunks must be gone before the loop below, which dereferences every remaining entry.
  p.Chunks.erase(it, p.Chunks.end());
  for (auto& c : p.Chunks) {
    auto s = std::remove(c->Spans.begin(), c->Spans.end(), nullptr);
    dropped += static_cast<size_t>(c->Spans.end() - s);
    c->Spans.erase(s, c->Spans.end());
  }
  return dropped;
}

// ---- TracerPayload: msgpack ----

size_t TracerPayload::Msgsize() const {
  // 158 is 1 byte of map header, 107 for the ten keys with their length bytes, and 10 * 5 for the
  // headers of eight strings, the chunk array and the tag map. A null chunk adds 1 for its nil
  // byte.
  size_t n = 158 + ContainerID.size() + LanguageName.size() + LanguageVersion.size() + TracerVersion.size() +
             RuntimeID.size() + Env.size() + Hostname.size() + VizVersion.size();
  for (const auto& c : Chunks) n += c ? c->Msgsize() : 1;
  return n + TagsMsgsize(Tags.get());
}

void TracerPayload::MarshalMsg(std::string& out) const {
  msgp::Reserve(out, Msgsize());
  // 0x8a announces ten pairs; the number of keys written below has to match it.
  out.push_back('\x8a');
  out.append(
      "\xac"
      "container_id");
  msgp::AppendString(out, ContainerID);
  out.append(
      "\xad"
      "language_name");
  msgp::AppendString(out, LanguageName);
  out.append("\xb0language_version");
  msgp::AppendString(out, LanguageVersion);
  out.append("\xaetracer_version");
  msgp::AppendString(out, TracerVersion);
  out.append("\xaaruntime_id");
  msgp::AppendString(out, RuntimeID);
  out.append(
      "\xa6"
      "chunks");
  msgp::AppendArrayHeader(out, static_cast<uint32_t>(Chunks.size()));
  // Null chunks are written as nil to keep the array as long as its header says.
  for (const auto& c : Chunks) {
    if (c) {
      c->MarshalMsg(out);
    } else {
      msgp::AppendNil(out);
    }
  }
  out.append("\xa4tags");
  WriteTags(Tags.get(), out);
  out.append(
      "\xa3"
      "env");
  msgp::AppendString(out, Env);
  out.append("\xa8hostname");
  msgp::AppendString(out, Hostname);
  out.append("\xabviz_version");
  msgp::AppendString(out, VizVersion);
}

std::expected<std::string_view, util::Error> TracerPayload::UnmarshalMsg(std::string_view in) {
  msgp::Reader r(in);
  uint32_t n = 0;
  if (auto err = r.ReadMapHeader(n)) return std::unexpected(err);
  // Reads one string field and adds the field name to any error; the shared check at the end of
  // the loop returns it.
  auto text = [&](std::string& field, std::string_view ctx) -> util::Error {
    std::string_view v;
    if (auto err = r.ReadStr(v)) return msgp::WithContext(err, ctx);
    field.assign(v.data(), v.size());
    return {};
  };
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view key;
    if (auto err = r.ReadStrOrBin(key)) return std::unexpected(err);
    util::Error err;
    if (key == "container_id") {
      err = text(ContainerID, "ContainerID");
    } else if (key == "language_name") {
      err = text(LanguageName, "LanguageName");
    } else if (key == "language_version") {
      err = text(LanguageVersion, "LanguageVersion");
    } else if (key == "tracer_version") {
      err = text(TracerVersion, "TracerVersion");
    } else if (key == "runtime_id") {
      err = text(RuntimeID, "RuntimeID");
    } else if (key == "env") {
      err = text(Env, "Env");
    } else if (key == "hostname") {
      err = text(Hostname, "Hostname");
    } else if (key == "viz_version") {
      err = text(VizVersion, "VizVersion");
    } else if (key == "chunks") {
      uint32_t k = 0;
      if (auto e = r.ReadArrayHeader(k)) return std::unexpected(msgp::WithContext(e, "Chunks"));
      // Chunks already in the list are kept up to the new length and decoded into again, so a
      // field missing from the incoming chunk keeps its earlier value.
      Chunks.resize(k);
      for (uint32_t j = 0; j < k; ++j) {
        // A nil element leaves a null entry, which DropEmpty can remove later.
        if (r.TryNil()) {
          Chunks[j].reset();
          continue;
        }
        if (!Chunks[j]) Chunks[j] = std::make_unique<TraceChunk>();
        auto rest = Chunks[j]->UnmarshalMsg(r.Rest());
        if (!rest) return std::unexpected(msgp::WithContext(rest.error(), "Chunks/" + std::to_string(j)));
        // The chunk decoder worked on its own view of the input, so this reader has to be moved
        // past the chunk's bytes before the next element is read.
        r.Resume(*rest);
      }
    } else if (key == "tags") {
      // A map shared with a payload cut from this one is never written.
      if (!Tags || Tags.use_count() > 1) Tags = std::make_shared<StringMap>();
      err = ReadTags(r, *Tags);
    } else {
      err = r.Skip();
    }
    if (err) return std::unexpected(err);
  }
  return r.Rest();
}

// ---- TracerPayload: protobuf ----

size_t TracerPayload::Size() const {
  size_t n = SizeString(1, ContainerID) + SizeString(2, LanguageName) + SizeString(3, LanguageVersion) +
             SizeString(4, TracerVersion) + SizeString(5, RuntimeID);
  // A null chunk is counted as an empty message, and Unmarshal turns it into a default chunk
  // rather than null.
  for (const auto& c : Chunks) n += SizeMessage(6, c ? c->Size() : 0);
  return n + TagsSize(7, Tags.get()) + SizeString(8, Env) + SizeString(9, Hostname) + SizeString(10, VizVersion);
}

size_t TracerPayload::MarshalTo(char* buf) const {
  char* p = buf;
  p = PutString(p, 1, ContainerID);
  p = PutString(p, 2, LanguageName);
  p = PutString(p, 3, LanguageVersion);
  p = PutString(p, 4, TracerVersion);
  p = PutString(p, 5, RuntimeID);
  for (const auto& c : Chunks) {
    // Size runs again here for the length prefix, so a chunk must not change between the Size call
    // that sized the buffer and this one.
    p = PutVarint(PutTag(p, 6, wire::kBytes), c ? c->Size() : 0);
    if (c) p += c->MarshalTo(p);
  }
  p = PutTags(p, 7, Tags.get());
  p = PutString(p, 8, Env);
  p = PutString(p, 9, Hostname);
  p = PutString(p, 10, VizVersion);
  return static_cast<size_t>(p - buf);
}

std::string TracerPayload::Marshal() const {
  std::string out(Size(), '\0');
  (void)MarshalTo(out.data());  // exactly Size() bytes
  return out;
}

util::Error TracerPayload::Unmarshal(std::string_view in) {
  // Indexed by field number, with an unused entry at 0; the order must follow the case labels
  // below.
  static constexpr std::string_view kNames[] = {
      "",       "ContainerID", "LanguageName", "LanguageVersion", "TracerVersion", "RuntimeID",
      "Chunks", "Tags",        "Env",          "Hostname",        "VizVersion"};
  wire::Reader r(in, "TracerPayload");
  while (!r.Done()) {
    int32_t field = 0;
    int wt = 0;
    if (auto err = r.NextField(field, wt)) return err;
    // Fields above 10 are skipped whatever their wire type, so a message with additional fields
    // still decodes. A new known field needs this limit, the name table and the switch changed
    // together.
    if (field > 10) {
      if (auto err = r.Skip(wt)) return err;
      continue;
    }
    // Fields 1 to 10 are all length-delimited, so one check and one read serve the whole switch.
    if (wt != wire::kBytes) return wire::ErrWrongWireType(wt, kNames[field]);
    std::string_view v;
    if (auto err = r.ReadBytes(v)) return err;
    switch (field) {
      case 1:
        ContainerID.assign(v);
        break;
      case 2:
        LanguageName.assign(v);
        break;
      case 3:
        LanguageVersion.assign(v);
        break;
      case 4:
        TracerVersion.assign(v);
        break;
      case 5:
        RuntimeID.assign(v);
        break;
      case 6:
        Chunks.push_back(std::make_unique<TraceChunk>());
        if (auto err = Chunks.back()->Unmarshal(v)) return err;
        break;
      case 7: {
        std::string_view key, value;
        if (auto err = ReadStringEntry(v, key, value)) return err;
        // Entries arrive one at a time, so a shared map is copied with its content, where the
        // msgpack reader can start from an empty one. After the first entry the map belongs to
        // this payload alone and later entries go straight in.
        if (!Tags || Tags.use_count() > 1)
          Tags = Tags ? std::make_shared<StringMap>(*Tags) : std::make_shared<StringMap>();
        Tags->Set(key, value);
        break;
      }
      case 8:
        Env.assign(v);
        break;
      case 9:
        Hostname.assign(v);
        break;
      case 10:
        VizVersion.assign(v);
        break;
    }
  }
  return {};
}

// Follows field number order and leaves out empty strings; a null chunk prints as an empty block.
std::string TracerPayload::String() const {
  std::string out;
  if (!ContainerID.empty()) TextString(out, "containerID", ContainerID);
  if (!LanguageName.empty()) TextString(out, "languageName", LanguageName);
  if (!LanguageVersion.empty()) TextString(out, "languageVersion", LanguageVersion);
  if (!TracerVersion.empty()) TextString(out, "tracerVersion", TracerVersion);
  if (!RuntimeID.empty()) TextString(out, "runtimeID", RuntimeID);
  for (const auto& c : Chunks) {
    TextOpen(out, "chunks");
    if (c) out.append(c->String());
    TextClose(out);
  }
  TextTags(out, Tags.get());
  if (!Env.empty()) TextString(out, "env", Env);
  if (!Hostname.empty()) TextString(out, "hostname", Hostname);
  if (!VizVersion.empty()) TextString(out, "vizVersion", VizVersion);
  return out;
}

DescriptorRef TracerPayload::Descriptor() { return {FileDescriptor("tracer_payload.proto"), {1}}; }

}  // namespace kelvane::trace::pb
