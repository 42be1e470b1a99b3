/*
 * Turns JSON and msgpack trace bodies into tracer payloads and estimates the memory they hold.
 * decodeTracerPayload picks a decoder by endpoint version and media type, then counts traces,
 * spans and bytes. With defer set, v0.5 bodies and msgpack trace lists are only scanned for these
 * figures, and Payload::Decode builds the records later. Failures are mapped to a reply by
 * httpDecodingError and to a counter by droppedCounter. The estimates for built and for scanned
 * records mirror each other, so a change to one needs its match in the other.
 */
#include "pkg/trace/api/decode.h"

#include "pkg/trace/api/api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include "pkg/util/nlohmann/json.h"
#include <type_traits>
#include <unordered_map>

#include "pkg/trace/pb/msgp.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/msgp/stream.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::api {
namespace {

using json = nlohmann::json;

// Given to chunks built here from plain span lists; chunks of a v0.6 payload keep what was
// decoded.
constexpr int32_t kPriorityNone = -128;

// Returns false and leaves out untouched when the value is no number or doesn't fit. The unsigned
// test comes first because is_number_integer is true for unsigned values as well.
template <class T>
bool NumberAs(const json& v, T& out) {
  if (v.is_number_unsigned()) {
    out = static_cast<T>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<T>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if constexpr (std::is_integral_v<T>) {
      // Truncated toward zero, it must fit the field: anything else has no
      // value there (and converting it would be undefined).
      const double t = std::trunc(d);
      // For int32_t, 2147483647.9 truncates to 2147483647 and passes, while 2147483648.0 is
      // refused. The upper bound is strict because the largest 64-bit values round up when
      // converted to double. NaN fails both comparisons, so the negated form refuses it.
      if (!(t >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
            t < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
        return false;
      }
    }
    out = static_cast<T>(d);
  } else {
    return false;
  }
  return true;
}

// Stops at the first value of the wrong kind and may leave s partly filled; SpansFromJSON then
// discards the whole list. Unknown keys are skipped.
util::Error SpanFromJSON(const json& j, pb::Span& s) {
  if (!j.is_object()) return util::Error("json: cannot unmarshal into a span: not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // A null counts as an absent field: a null meta leaves the map unset, whereas an empty object
    // creates an empty map.
    if (v.is_null()) continue;
    auto bad = [&] { return util::Errorf("json: cannot unmarshal %s into span field %s", v.type_name(), k); };
    if (k == "service" || k == "name" || k == "resource" || k == "type") {
      if (!v.is_string()) return bad();
      std::string& dst = k == "service" ? s.Service : k == "name" ? s.Name : k == "resource" ? s.Resource : s.Type;
      dst = v.get<std::string>();
    } else if (k == "trace_id") {
      if (!NumberAs(v, s.TraceID)) return bad();
    } else if (k == "span_id") {
      if (!NumberAs(v, s.SpanID)) return bad();
    } else if (k == "parent_id") {
      if (!NumberAs(v, s.ParentID)) return bad();
    } else if (k == "start") {
      if (!NumberAs(v, s.Start)) return bad();
    } else if (k == "duration") {
      if (!NumberAs(v, s.Duration)) return bad();
    } else if (k == "error") {
      if (!NumberAs(v, s.Error)) return bad();
    } else if (k == "meta") {
      if (!v.is_object()) return bad();
      s.Meta.emplace();
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) return bad();
        s.Meta->Set(m.key(), m.value().get<std::string>());
      }
    } else if (k == "metrics") {
      if (!v.is_object()) return bad();
      s.Metrics.emplace();
      for (auto m = v.begin(); m != v.end(); ++m) {
        // Metrics are doubles, so an integer 3 in the body is stored as 3.0.
        double d = 0;
        if (!NumberAs(m.value(), d)) return bad();
        s.Metrics->Set(m.key(), d);
      }
    }
  }
  return {};
}

// One bad span fails the entire list. An empty list is valid and gives an empty trace, but null in
// place of a list is an error.
std::expected<pb::Trace, util::Error> SpansFromJSON(const json& arr) {
  if (!arr.is_array()) return std::unexpected(util::Error("json: cannot unmarshal into a list of spans"));
  pb::Trace t;
  t.reserve(arr.size());
  for (const auto& js : arr) {
    auto s = std::make_unique<pb::Span>();
    if (auto err = SpanFromJSON(js, *s)) return std::unexpected(err);
    t.push_back(std::move(s));
  }
  return t;
}

std::expected<pb::Traces, util::Error> DecodeMsgpackTraces(std::string_view body) {
  pb::Traces traces;
  auto rest = pb::UnmarshalMsg(traces, body);
  if (!rest) return std::unexpected(rest.error());
  return traces;
}

// A msgpack list of traces (map or dictionary form) checked, counted and
// its decoded memory estimated as EstimatedMemory would find it, without
// keeping records.
std::expected<Decoded, util::Error> CheckMsgpackTraces(std::string_view body, bool dictionary);

}  // namespace

// A function-local static gives one shared error object, created on first use; httpDecodingError
// and droppedCounter test errors against it with util::Is.
const util::Error& ErrLimitedReaderLimitReached() {
  static const util::Error e("read limit reached");
  return e;
}
const util::Error& ErrTimeout() {
  static const util::Error e("i/o timeout");
  return e;
}

// Reduces a Content-Type value to its bare lower-case type: "Text/JSON; charset=utf-8" becomes
// "text/json". Parameters after the semicolon are dropped unchecked, and an empty or malformed
// value counts as JSON.
std::string getMediaType(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view t = ct.substr(0, semi);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  const auto slash = t.find('/');
  // Text is needed on both sides of the slash, so "json", "/json" and "text/" are all invalid.
  // Outer blanks are already trimmed, so a space found here lies inside the type.
  const bool valid = !t.empty() && slash != std::string_view::npos && slash > 0 && slash + 1 < t.size() &&
                     std::none_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '"' || c == ','; });
  if (!valid) {
    log::Debugf("Error parsing media type: %v, assuming \"application/json\"",
                ct.empty() ? std::string("mime: no media type") : std::string("mime: invalid media parameter"));
    return "application/json";
  }
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A null pointer means the header was absent, which is reported differently from a header with an
// empty value.
std::expected<int64_t, util::Error> traceCount(const std::string* header) {
  static constexpr std::string_view kHeader = "X-Kelvane-Trace-Count";
  if (!header) return std::unexpected(util::Errorf("HTTP header %q not found", kHeader));
  if (header->empty()) return std::unexpected(util::Errorf("HTTP header %q value not set", kHeader));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), n);
  // from_chars stops at the first character it can't use, so the end must be compared too: "12a"
  // reads 12 and is refused. A number too large for int64_t fails through ec.
  if (ec != std::errc() || end != header->data() + header->size()) {
    return std::unexpected(util::Errorf("HTTP header %q can not be parsed: %v", kHeader,
                                        util::Errorf("strconv.Atoi: parsing %q: invalid syntax", *header)));
  }
  return n;
}

std::expected<pb::Traces, util::Error> decodeJSONTraces(std::string_view body) {
  // Runs before the parse, so a body nested too deeply is refused before a document is built from
  // it.
  if (util::Error err = util::CheckJSONDepth(body)) return std::unexpected(std::move(err));
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(util::Error("invalid character in JSON body"));
  if (!doc.is_array()) return std::unexpected(util::Error("json: cannot unmarshal into a list of traces"));
  pb::Traces traces;
  traces.reserve(doc.size());
  for (const auto& jt : doc) {
    auto t = SpansFromJSON(jt);
    if (!t) return std::unexpected(t.error());
    traces.push_back(std::move(*t));
  }
  return traces;
}

std::expected<pb::Trace, util::Error> decodeJSONSpans(std::string_view body) {
  if (util::Error err = util::CheckJSONDepth(body)) return std::unexpected(std::move(err));
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(util::Error("invalid character in JSON body"));
  return SpansFromJSON(doc);
}

// Makes one chunk per trace, in order. An empty trace still gets its chunk, so the chunk count
// equals the number of traces sent.
std::vector<std::unique_ptr<pb::TraceChunk>> traceChunksFromTraces(pb::Traces traces) {
  std::vector<std::unique_ptr<pb::TraceChunk>> out;
  out.reserve(traces.size());
  for (auto& t : traces) {
    auto c = std::make_unique<pb::TraceChunk>();
    c->Priority = kPriorityNone;
    c->Spans = std::move(t);
    out.push_back(std::move(c));
  }
  return out;
}

// Groups a flat list by trace ID, keeping the order in which the IDs first appear: spans of traces
// 7, 9, 7 give two chunks, the first holding two spans. Null spans are skipped.
std::vector<std::unique_ptr<pb::TraceChunk>> traceChunksFromSpans(pb::Trace spans) {
  std::vector<std::unique_ptr<pb::TraceChunk>> out;
  std::unordered_map<uint64_t, size_t> byID;
  for (auto& s : spans) {
    if (!s) continue;
    // The index is taken before the push_back below, so a fresh ID maps to the chunk about to be
    // added.
    auto [it, fresh] = byID.try_emplace(s->TraceID, out.size());
    if (fresh) {
      out.push_back(std::make_unique<pb::TraceChunk>());
      out.back()->Priority = kPriorityNone;
    }
    out[it->second]->Spans.push_back(std::move(s));
  }
  return out;
}

// Passes each meta value through the hook, in place; keys stay as they are. Without a hook it
// costs nothing per span.
void runMetaHook(std::vector<std::unique_ptr<pb::TraceChunk>>& chunks) {
  auto hook = pb::MetaHook();
  if (!hook || !*hook) return;
  for (auto& c : chunks) {
    if (!c) continue;
    for (auto& s : c->Spans) {
      if (!s || !s->Meta) continue;
      for (auto& e : *s->Meta) {
        std::string v = (*hook)(e.key, e.value);
        if (v != e.value) e.value = std::move(v);
      }
    }
  }
}

namespace {

// The version decides before the media type: v0.1 is read as JSON and v0.5 as the dictionary form,
// whatever the media type says. metaHookRan stays false on the JSON paths.
std::expected<Decoded, util::Error> DecodeTracerPayload(std::string_view version, std::string_view mediaType,
                                                        std::string_view body, const info::Tags& tags,
                                                        const std::string& containerID, bool defer) {
  Decoded d;
  // A v0.6 body is a whole payload, so the tags and container ID passed in are not applied to it.
  if (version == "v0.6") {
    d.payload = std::make_unique<pb::TracerPayload>();
    auto rest = d.payload->UnmarshalMsg(body);
    if (!rest) return std::unexpected(rest.error());
    d.metaHookRan = true;
    return d;
  }
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  // JSON bodies are decoded at once even when defer is set, since only msgpack has a scan that
  // counts without building records.
  if (defer && (version == "v0.5" || (version != "v0.1" && mediaType == "application/msgpack"))) {
    const bool dictionary = version == "v0.5";
    auto checked = CheckMsgpackTraces(body, dictionary);
    if (!checked) return std::unexpected(checked.error());
    // Replaces all of d, so the flags must be set after it.
    d = std::move(*checked);
    d.deferred = true;
    d.dictionary = dictionary;
    d.metaHookRan = true;
  } else if (version == "v0.1") {
    auto spans = decodeJSONSpans(body);
    if (!spans) return std::unexpected(spans.error());
    chunks = traceChunksFromSpans(std::move(*spans));
  } else if (version == "v0.5") {
    pb::Traces traces;
    if (auto err = pb::UnmarshalMsgDictionary(traces, body)) return std::unexpected(err);
    chunks = traceChunksFromTraces(std::move(traces));
    d.metaHookRan = true;
  } else if (mediaType == "application/msgpack") {
    auto traces = DecodeMsgpackTraces(body);
    if (!traces) return std::unexpected(traces.error());
    chunks = traceChunksFromTraces(std::move(*traces));
    d.metaHookRan = true;
  } else if (mediaType == "application/json" || mediaType == "text/json" || mediaType.empty()) {
    auto traces = decodeJSONTraces(body);
    if (!traces) return std::unexpected(traces.error());
    chunks = traceChunksFromTraces(std::move(*traces));
  } else {
    // Unknown media type: JSON first, then the whole body as msgpack (the
    // body is in memory, so the fallback sees all of it).
    if (auto traces = decodeJSONTraces(body)) {
      chunks = traceChunksFromTraces(std::move(*traces));
    } else {
      auto mp = DecodeMsgpackTraces(body);
      // When both attempts fail, the caller sees the msgpack error, not the JSON one.
      if (!mp) return std::unexpected(mp.error());
      chunks = traceChunksFromTraces(std::move(*mp));
      d.metaHookRan = true;
    }
  }
  // For a deferred body the chunk list is still empty here.
  d.payload = std::make_unique<pb::TracerPayload>();
  d.payload->LanguageName = tags.Lang;
  d.payload->LanguageVersion = tags.LangVersion;
  d.payload->TracerVersion = tags.TracerVersion;
  d.payload->ContainerID = containerID;
  d.payload->Chunks = std::move(chunks);
  return d;
}

}  // namespace

std::expected<Decoded, util::Error> decodeTracerPayload(std::string_view version, std::string_view mediaType,
                                                        std::string_view body, const info::Tags& tags,
                                                        const std::string& containerID, bool defer) {
  auto d = DecodeTracerPayload(version, mediaType, body, tags, containerID, defer);
  // A deferred result already has its figures from the scan; counting its empty chunk list would
  // set traces to 0.
  if (!d || d->deferred) return d;
  d->traces = static_cast<int64_t>(d->payload->Chunks.size());
  // A null chunk counts as a trace with no spans.
  for (const auto& c : d->payload->Chunks) d->spans += c ? static_cast<int64_t>(c->Spans.size()) : 0;
  d->memory = EstimatedMemory(*d->payload);
  return d;
}

// Does the work the receiver left over, and nothing for a payload that already has its chunks. On
// a decode error Body and the chunks are left as they were, and BodyTraces still tells how many
// traces are lost.
util::Error Payload::Decode() {
  if (Convert) {
    // Moved to a local and cleared, so a second call doesn't convert again and the captured
    // records are freed on leaving this block.
    auto convert = std::move(Convert);
    Convert = nullptr;
    if (TracerPayload) convert(*TracerPayload);
  }
  if (Body.empty() || !TracerPayload) return {};
  pb::Traces traces;
  // Not after a check of the same bytes.
  if (DictionaryBody) {
    if (auto err = pb::UnmarshalMsgDictionary(traces, Body)) return err;
  } else if (auto rest = pb::UnmarshalMsg(traces, Body); !rest) {
    return rest.error();
  }
  TracerPayload->Chunks = traceChunksFromTraces(std::move(traces));
  if (BodyPool) {
    BodyPool->Give(std::move(Body));
  } else {
    // Swapping with an empty string frees the buffer; clear() would keep its capacity allocated.
    std::string().swap(Body);
  }
  return {};
}

// Gives the status, the tag and the text of the reply. Only the last case passes on the error's
// own message; the others use fixed words.
ErrorReply httpDecodingError(const util::Error& err) {
  if (util::Is(err, ErrTimeout())) return {408, "timeout", "timeout"};
  if (util::Is(err, ErrLimitedReaderLimitReached())) return {413, "payload-too-large", "payload-too-large"};
  if (util::Is(err, ErrUnexpectedEOF()) || util::Is(err, pb::msgp::ErrEOF())) {
    return {400, "unexpected-eof", "unexpected-eof"};
  }
  return {400, "decoding-error", err.message()};
}

// Picks the counter to raise, testing as httpDecodingError does, except that ErrShort also counts
// as EOF_ here while the reply reports it as a decoding error.
info::Counter& droppedCounter(info::TracesDropped& d, const util::Error& err) {
  if (util::Is(err, ErrLimitedReaderLimitReached())) return d.PayloadTooLarge;
  if (util::Is(err, ErrTimeout())) return d.Timeout;
  if (util::Is(err, ErrUnexpectedEOF()) || util::Is(err, pb::msgp::ErrEOF()) || util::Is(err, pb::msgp::ErrShort())) {
    return d.EOF_;
  }
  return d.DecodingError;
}

namespace {

// Every heap block costs its bytes and the allocator's header.
constexpr size_t kBlockOverhead = 16;

// Uses the capacity, not the length, because that is what was allocated: a capacity of 30 costs 30
// + 1 for the terminator + 16 = 47 bytes.
size_t StringHeap(const std::string& s) {
  // Short texts live inside the string itself.
  return s.capacity() > 15 ? s.capacity() + 1 + kBlockOverhead : 0;
}

// Counts one block for the entry array plus the texts the entries own; number values lie inside
// the entry and add nothing.
template <class V>
size_t MapHeap(const pb::FlatMap<V>& m) {
  size_t n = kBlockOverhead + m.size() * sizeof(typename pb::FlatMap<V>::Entry);
  for (const auto& e : m) {
    n += StringHeap(e.key);
    if constexpr (std::is_same_v<V, std::string>) n += StringHeap(e.value);
  }
  return n;
}

// Counts the span's own block as well; the pointer to it is counted with the chunk's span list.
size_t SpanHeap(const pb::Span& s) {
  size_t n = sizeof(pb::Span) + kBlockOverhead + StringHeap(s.Service) + StringHeap(s.Name) + StringHeap(s.Resource) +
             StringHeap(s.Type);
  if (s.Meta) n += MapHeap(*s.Meta);
  if (s.Metrics) n += MapHeap(*s.Metrics);
  return n;
}

// The heap of a text as a fresh record holds it.
size_t FreshTextHeap(size_t n) {
  // A result of 0 means the text needs no block of its own, so no header is added either.
  const size_t h = pb::StringMap::FreshTextHeap(n);
  return h > 0 ? h + kBlockOverhead : 0;
}

// The MapHeap sum worked out from scan figures: textHeap is the bytes of all long texts together,
// and each long text adds one block header, so 3 of them add 48 bytes.
template <class V>
size_t FreshMapHeap(size_t entries, size_t longTexts, size_t textHeap) {
  if (entries == 0) return 0;
  return kBlockOverhead + entries * sizeof(typename pb::FlatMap<V>::Entry) + textHeap + longTexts * kBlockOverhead;
}

std::expected<Decoded, util::Error> CheckMsgpackTraces(std::string_view body, bool dictionary) {
  Decoded d;
  // The payload, its chunk list, the body held until it is decoded.
  size_t memory = sizeof(pb::TracerPayload) + body.size() + kBlockOverhead;
  // Called with a trace's span count, used for both the span total and the pointer list: 3 spans
  // add three pointers here, and the spans themselves are added by the next callback.
  auto trace = [&](uint32_t entries) {
    d.traces++;
    d.spans += entries;
    memory += sizeof(void*) + sizeof(pb::TraceChunk) + kBlockOverhead + entries * sizeof(void*);
  };
  auto span = [&](const pb::SpanShape& s) {
    memory += sizeof(pb::Span) + kBlockOverhead + FreshTextHeap(s.service) + FreshTextHeap(s.name) +
              FreshTextHeap(s.resource) + FreshTextHeap(s.type) +
              FreshMapHeap<std::string>(s.metaEntries, s.metaLongTexts, s.metaTextHeap) +
              FreshMapHeap<double>(s.metricsEntries, s.metricsLongTexts, s.metricsTextHeap);
  };
  // The dictionary scan returns an error directly, the plain one an expected value, hence the two
  // tests. On failure the partial counts are dropped.
  if (dictionary) {
    if (auto err = pb::ScanMsgDictionary(body, trace, span)) return std::unexpected(err);
  } else if (auto rest = pb::ScanMsg(body, trace, span); !rest) {
    return std::unexpected(rest.error());
  }
  d.memory = static_cast<int64_t>(memory);
  return d;
}

}  // namespace

int64_t EstimatedMemory(const pb::TracerPayload& p) {
  // Capacity is used for pointer lists, as unused slots take memory too.
  size_t n = sizeof(pb::TracerPayload) + p.Chunks.capacity() * sizeof(void*);
  for (const auto& c : p.Chunks) {
    if (!c) continue;
    n += sizeof(pb::TraceChunk) + kBlockOverhead + StringHeap(c->Origin) + c->Spans.capacity() * sizeof(void*);
    if (c->Tags) n += MapHeap(*c->Tags);
    for (const auto& s : c->Spans) {
      if (s) n += SpanHeap(*s);
    }
  }
  return static_cast<int64_t>(n);
}

// The map is ordered, so equal rates give the same text each time. With no rates the inner object
// is still written, empty.
std::string rateByServiceBody(const std::map<std::string, double>& rates) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject().Key("rate_by_service").BeginObject();
  for (const auto& [k, v] : rates) w.Key(k).Double(v);
  w.EndObject().EndObject();
  out += "\n";
  return out;
}

}  // namespace kelvane::trace::api
