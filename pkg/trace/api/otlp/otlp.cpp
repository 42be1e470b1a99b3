// The OTLP trace receiver's server and conversion, in spanhub's gRPC
// module: pkg/trace/api/otlp.h's receiver makes them through
// kelvane_grpcmod_otlp_receiver_new when it first serves.
#include "pkg/trace/api/otlp.h"

#include "pkg/trace/api/otlp/otlp_internal.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "collector/trace_service.grpc.pb.h"
#include "otlppb/trace_service.pb.h"
#include "pkg/trace/api/decode.h"
#include "pkg/trace/api/opentelemetry.h"
#include "pkg/trace/metrics/metrics.h"
#include "pkg/trace/metrics/timing/timing.h"
#include "pkg/trace/pb/internal/span_pool.h"
#include "pkg/trace/pb/span.h"
#include "pkg/util/block_pool.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::api {
namespace {

using OtlpRequest = otlppb::ExportTraceServiceRequest;
constexpr int kOtlpMaxRecvBytes = 4194304;
// The transport's own limit, above kOtlpMaxRecvBytes: a larger message is
// refused by the handler, where the counting interceptor sees the refusal
// (one the transport refuses never reaches it).
constexpr int kOtlpTransportRecvBytes = 64 << 20;
// The longest an export waits for room in the pipeline's queue when its
// call has no (or a later) deadline: the agent's exporter gives up after
// 5 seconds and sends again.
constexpr auto kOtlpMaxQueueWait = std::chrono::milliseconds(4000);
// What a deadline keeps back for the answer to reach the caller in time.
constexpr auto kOtlpDeadlineMargin = std::chrono::milliseconds(200);

// An absent key and a key with no values both give the empty string, so callers test only for
// empty.
std::string OtlpFirst(const HeaderMap& h, const std::string& key) {
  auto it = h.find(key);
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

// The lower-case hex of `bytes`, written over `out`.
void OtlpHexInto(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high half first: the bytes 0a ff become "0aff". Writing through
  // resize_and_overwrite avoids filling the string with zeros first, and a recycled string's
  // storage is used again when it is large enough.
  out.resize_and_overwrite(bytes.size() * 2, [&](char* p, size_t) {
    for (unsigned char c : bytes) {
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
    return bytes.size() * 2;
  });
}

// Export requests are decoded into arenas whose blocks come from a pool
// that keeps up to 32 free ones: under load the same blocks go round.
using OtlpBlocks = util::PooledBlocks<256 << 10, 32>;

// A decoded request, kept by its payloads until the workers have converted
// their spans: the records, their arena and what they are views of (the
// request's bytes, or the messages JSON was parsed into).
struct OtlpHeld {
  // Just one of these three owns the bytes for a given request: the slice for gRPC, `bytes` for
  // protobuf over HTTP and for ExportForTest, `parsed` for JSON.
  grpc::Slice slice;
  std::string bytes;
  OtlpRequest parsed;
  // Declared before req, whose constructor is handed its address: members are built in this order.
  util::BlockArena arena{OtlpBlocks::Pool()};
  // The records and every list in them take their memory from the arena
  // alone and hold only views: they go with it, without the walk of their
  // destructors over every list (each release a no-op).
  union {
    OTLPTraces req;
  };
  OtlpHeld() : req(&arena) {}
  // Not copyable, as a copy's records would still point into the first object's bytes and arena.
  // It is passed around by shared_ptr instead.
  OtlpHeld(const OtlpHeld&) = delete;
  OtlpHeld& operator=(const OtlpHeld&) = delete;
  // The body is written out because a defaulted destructor would be deleted when a union member
  // has a destructor of its own.
  ~OtlpHeld() {}  // NOLINT(modernize-use-equals-default): req is not destroyed
};

// The numbers are OTLP's span kinds. The result ends the span's name, and a number outside 0 to 5
// reads "unknown" rather than failing the span.
std::string_view OtlpKindName(int kind) {
  switch (kind) {
    case 0: return "unspecified";
    case 1: return "internal";
    case 2: return "server";
    case 3: return "client";
    case 4: return "producer";
    case 5: return "consumer";
    default: return "unknown";
  }
}

// Used in the "reason:grpc_" tag of the error count. A code without a name here is written as its
// number, so code 42 gives "reason:grpc_42".
std::string OtlpCodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::CANCELLED: return "cancelled";
    case grpc::StatusCode::UNKNOWN: return "unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "invalid_argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "deadline_exceeded";
    case grpc::StatusCode::NOT_FOUND: return "not_found";
    case grpc::StatusCode::ALREADY_EXISTS: return "already_exists";
    case grpc::StatusCode::PERMISSION_DENIED: return "permission_denied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "resource_exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "failed_precondition";
    case grpc::StatusCode::ABORTED: return "aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "out_of_range";
    case grpc::StatusCode::UNIMPLEMENTED: return "unimplemented";
    case grpc::StatusCode::INTERNAL: return "internal";
    case grpc::StatusCode::UNAVAILABLE: return "unavailable";
    case grpc::StatusCode::DATA_LOSS: return "data_loss";
    case grpc::StatusCode::UNAUTHENTICATED: return "unauthenticated";
    default: return std::to_string(static_cast<int>(c));
  }
}

}  // namespace

// The last 8 bytes big-endian; 0 when shorter.
uint64_t OTLPIDToUint64(std::string_view b) {
  if (b.size() < 8) return 0;
  uint64_t v = 0;
  // The bytes 00 00 00 00 00 00 01 02 give 258, and a 16-byte trace ID keeps only its second half.
  // The cast to unsigned char stops a byte such as ff from being sign-extended over the bits
  // already gathered.
  for (size_t i = b.size() - 8; i < b.size(); ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

// Doubles keep two decimals, so 0.5 gives "0.50". Lists are joined with commas and pairs written
// as key:value, nested lists by recursion and without brackets: [[1,2],3] gives "1,2,3". A value
// that was not set gives the empty string.
std::string OTLPAnyValueString(const OTLPValue& v) {
  switch (v.kind) {
    case OTLPValue::Kind::String: return std::string(v.str);
    case OTLPValue::Kind::Int: return std::to_string(v.i);
    case OTLPValue::Kind::Double: return util::Sprintf("%.2f", v.d);
    case OTLPValue::Kind::Bool: return v.b ? "true" : "false";
    case OTLPValue::Kind::Array: {
      std::string out;
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out += ",";
        out += OTLPAnyValueString(v.array[i]);
      }
      return out;
    }
    case OTLPValue::Kind::KvList: {
      std::string out;
      for (size_t i = 0; i < v.kvlist.size(); ++i) {
        if (i > 0) out += ",";
        const auto& kv = v.kvlist[i];
        out.append(kv.key).append(":") += OTLPAnyValueString(kv.value);
      }
      return out;
    }
    default: return {};
  }
}

// Zero and empty members are left out. An event with time 5 and name "a" gives
// [{"time_unix_nano":5,"name":"a"}], and an empty list gives []. Attribute values are written as
// text whatever their kind, through OTLPAnyValueString.
std::string OTLPMarshalEvents(const OTLPList<OTLPEvent>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i > 0) out += ",";
    out += "{";
    bool first = true;
    // Puts a comma before each member but the first, since no member is sure to be there.
    auto member = [&](const std::string& m) {
      if (!first) out += ",";
      first = false;
      out += m;
    };
    if (e.time != 0) member("\"time_unix_nano\":" + std::to_string(e.time));
    if (!e.name.empty()) member("\"name\":\"" + std::string(e.name) + "\"");
    if (!e.attributes.empty()) {
      std::string a = "\"attributes\":{";
      for (size_t j = 0; j < e.attributes.size(); ++j) {
        if (j > 0) a += ",";
        a.append("\"").append(e.attributes[j].key).append("\":\"") += OTLPAnyValueString(e.attributes[j].value) + "\"";
      }
      member(a + "}");
    }
    if (e.dropped != 0) member("\"dropped_attributes_count\":" + std::to_string(e.dropped));
    out += "}";
  }
  return out + "]";
}

namespace {

// Declared ahead because it and OtlpAttributesOf call each other: a value can hold a key-value
// list, whose values can hold lists again.
void OtlpValueOf(const otlppb::AnyValue& v, OTLPValue& out, std::pmr::memory_resource* mr);

void OtlpAttributesOf(const google::protobuf::RepeatedPtrField<otlppb::KeyValue>& in, OTLPList<OTLPKeyValue>& out,
                      std::pmr::memory_resource* mr) {
  // Room is made once for the final size. An arena gives nothing back when a list grows, so
  // growing step by step would leave the smaller arrays behind in it.
  out.reserve(out.size() + static_cast<size_t>(in.size()));
  for (const auto& kv : in) {
    out.emplace_back(mr);
    out.back().key = kv.key();
    // A key sent without a value keeps the kind the new record was built with.
    if (kv.has_value()) OtlpValueOf(kv.value(), out.back().value, mr);
  }
}

void OtlpValueOf(const otlppb::AnyValue& v, OTLPValue& out, std::pmr::memory_resource* mr) {
  using K = OTLPValue::Kind;
  switch (v.value_case()) {
    // Only a view of the message's string is stored, so the message has to live as long as the
    // record. OtlpHeld keeps the two together.
    case otlppb::AnyValue::kStringValue: out.kind = K::String; out.str = v.string_value(); break;
    case otlppb::AnyValue::kBoolValue: out.kind = K::Bool; out.b = v.bool_value(); break;
    case otlppb::AnyValue::kIntValue: out.kind = K::Int; out.i = v.int_value(); break;
    case otlppb::AnyValue::kDoubleValue: out.kind = K::Double; out.d = v.double_value(); break;
    case otlppb::AnyValue::kArrayValue:
      out.kind = K::Array;
      out.array.reserve(static_cast<size_t>(v.array_value().values_size()));
      for (const auto& e : v.array_value().values()) {
        out.array.emplace_back(mr);
        OtlpValueOf(e, out.array.back(), mr);
      }
      break;
    case otlppb::AnyValue::kKvlistValue:
      out.kind = K::KvList;
      OtlpAttributesOf(v.kvlist_value().values(), out.kvlist, mr);
      break;
    default: break;
  }
}

}  // namespace

// Fills one span record from its libprotobuf message. Texts and IDs are views into `in`, which
// must stay alive and unchanged while `s` is used.
void OTLPViewOf(const otlppb::Span& in, OTLPSpan& s) {
  // The span's own lists show which memory it was built on, and its events and their attributes
  // are put in the same place.
  std::pmr::memory_resource* mr = s.attributes.get_allocator().resource();
  s.traceID = in.trace_id();
  s.spanID = in.span_id();
  s.traceState = in.trace_state();
  s.parentID = in.parent_span_id();
  s.name = in.name();
  s.kind = in.kind();
  s.start = in.start_time_unix_nano();
  s.end = in.end_time_unix_nano();
  OtlpAttributesOf(in.attributes(), s.attributes, mr);
  s.events.reserve(static_cast<size_t>(in.events_size()));
  for (const auto& e : in.events()) {
    s.events.emplace_back(mr);
    OTLPEvent& ev = s.events.back();
    ev.time = e.time_unix_nano();
    ev.name = e.name();
    OtlpAttributesOf(e.attributes(), ev.attributes, mr);
    ev.dropped = e.dropped_attributes_count();
  }
  s.hasStatus = in.has_status();
  // A span without a status reads the default message here, so the code is 0. hasStatus keeps that
  // case apart from a status that was sent.
  s.statusCode = in.status().code();
}

// Appends the request's resources to `out` in the order sent, with every nested list built on
// out.mr. ServeHTTP uses it for JSON bodies. Absent resource and library messages read as
// defaults, with no attributes and empty names.
void OTLPViewOf(const otlppb::ExportTraceServiceRequest& req, OTLPTraces& out) {
  std::pmr::memory_resource* mr = out.mr;
  out.resources.reserve(out.resources.size() + static_cast<size_t>(req.resource_spans_size()));
  for (const auto& rs : req.resource_spans()) {
    out.resources.emplace_back(mr);
    OTLPResourceSpans& r = out.resources.back();
    OtlpAttributesOf(rs.resource().attributes(), r.resource, mr);
    r.scopes.reserve(static_cast<size_t>(rs.instrumentation_library_spans_size()));
    for (const auto& ils : rs.instrumentation_library_spans()) {
      r.scopes.emplace_back(mr);
      OTLPScopeSpans& sc = r.scopes.back();
      sc.library.name = ils.instrumentation_library().name();
      sc.library.version = ils.instrumentation_library().version();
      sc.spans.reserve(static_cast<size_t>(ils.spans_size()));
      for (const auto& span : ils.spans()) {
        sc.spans.emplace_back(mr);
        OTLPViewOf(span, sc.spans.back());
      }
    }
  }
}

std::vector<std::pair<std::string, std::string>> OTLPResourceAttributes(const OTLPList<OTLPKeyValue>& attrs) {
  std::vector<std::pair<std::string, std::string>> rattr;
  rattr.reserve(attrs.size());
  for (const auto& kv : attrs) {
    std::string v = OTLPAnyValueString(kv.value);
    // A repeated key keeps its first position and takes its last value: a=1, b=2, a=3 gives a=3,
    // b=2. Later lookups therefore find each key once.
    auto it = std::ranges::find_if(rattr, [&](const auto& p) { return p.first == kv.key; });
    if (it != rattr.end()) it->second = std::move(v);
    else rattr.emplace_back(std::string(kv.key), std::move(v));
  }
  return rattr;
}

// The method with the route, as in "GET /users/:id", or with the gRPC path when there is no route,
// or alone. Messaging keys are tried only without a method: "process" and "orders" give "process
// orders". A key set to the empty string counts as absent, and an empty result tells the caller to
// fall back.
std::string OTLPResourceFromTags(const pb::StringMap& meta) {
  auto get = [&](std::string_view k) -> std::string {
    const std::string* v = meta.Find(k);
    return v ? *v : std::string();
  };
  if (std::string m = get("http.method"); !m.empty()) {
    if (std::string r = get("http.route"); !r.empty()) return m + " " + r;
    if (std::string g = get("grpc.path"); !g.empty()) return m + " " + g;
    return m;
  }
  if (std::string op = get("messaging.operation"); !op.empty()) {
    if (std::string d = get("messaging.destination"); !d.empty()) return op + " " + d;
    return op;
  }
  return {};
}

// Builds one pb::Span from a span record and its resource's attributes. The order of the writes to
// the text map decides which value stands when keys meet, so moving a step can change the result.
// Nothing in the span returned points into `in`, as its texts are copied.
pb::SpanPtr OTLPConvertSpan(const std::vector<std::pair<std::string, std::string>>& rattr, const OTLPLibrary& lib,
                            const OTLPSpan& in) {
  // The last resource attribute of a key, or null.
  auto rfind = [&](std::string_view k) -> const std::string* {
    const std::string* v = nullptr;
    for (const auto& [kk, vv] : rattr) {
      if (kk == k) v = &vv;
    }
    return v;
  };
  // A recycled record keeps the storage of its texts and maps: the long
  // ones an OTLP span always has (its hex trace ID, the library's key)
  // cost no heap call once the pool is warm.
  pb::SpanPtr s = pb::internal::PooledSpan();
  const std::string_view kind = OtlpKindName(in.kind);
  const std::string_view prefix = lib.name.empty() ? std::string_view("opentelemetry") : lib.name;
  s->Name.reserve(prefix.size() + 1 + kind.size());
  // A library "net/http" and kind 2 give "net/http.server"; without a library name the prefix is
  // "opentelemetry". The append needs the pooled record to come with an empty Name.
  s->Name.append(prefix).append(".").append(kind);
  s->TraceID = OTLPIDToUint64(in.traceID);
  s->SpanID = OTLPIDToUint64(in.spanID);
  // A root span has an empty parent ID, which converts to 0.
  s->ParentID = OTLPIDToUint64(in.parentID);
  s->Start = static_cast<int64_t>(in.start);
  // The subtraction is unsigned and the cast brings back the sign: start 10 and end 7 give -3, not
  // a huge duration.
  s->Duration = static_cast<int64_t>(in.end - in.start);
  // Provisional: a non-empty "peer.service" replaces it further down.
  if (const std::string* v = rfind("service.name")) s->Service = *v;
  if (!s->Metrics) s->Metrics.emplace();
  pb::StringMap& meta = s->Meta ? *s->Meta : s->Meta.emplace();
  // The resource's attributes, the span's and the few keys written here.
  meta.reserve(rattr.size() + in.attributes.size() + 8);
  // The resource's attributes go in first, so the span's own text attributes, set later, win for
  // the same key.
  for (const auto& [k, v] : rattr) meta.Set(k, v);
  OtlpHexInto(in.traceID, meta.Slot("otlp.trace_id"));
  // A "version" given by the resource is kept and "service.version" only fills the gap. This runs
  // before the span's attributes, so a "version" among those still replaces either.
  if (!meta.Find("version")) {
    if (const std::string* v = rfind("service.version"); v && !v->empty()) meta.Set("version", *v);
  }
  if (!in.events.empty()) meta.Set("events", OTLPMarshalEvents(in.events));
  for (const auto& kv : in.attributes) {
    // Integers and doubles go to Metrics alone, and everything else goes to Meta as text. The
    // lookups below read Meta, so a numeric attribute takes no part in them.
    switch (kv.value.kind) {
      case OTLPValue::Kind::Int: s->Metrics->Set(kv.key, static_cast<double>(kv.value.i)); break;
      case OTLPValue::Kind::Double: s->Metrics->Set(kv.key, kv.value.d); break;
      case OTLPValue::Kind::String: meta.Slot(kv.key).assign(kv.value.str); break;
      default: meta.Set(kv.key, OTLPAnyValueString(kv.value)); break;
    }
  }
  if (!meta.Find("env")) {
    // Runs after the span's attributes, so either the span or the resource may name the
    // environment. The value is copied out first, since it lives in the same map that Set is about
    // to change.
    if (const std::string* de = meta.Find("deployment.environment"); de && !de->empty()) meta.Set("env", std::string(*de));
  }
  if (!in.traceState.empty()) meta.Set("trace_state", in.traceState);
  if (!lib.name.empty()) meta.Set("instrumentation_library.name", lib.name);
  if (!lib.version.empty()) meta.Set("instrumentation_library.version", lib.version);
  // The service called takes over from the service that made the call, whatever the span's kind.
  if (const std::string* ps = meta.Find("peer.service"); ps && !ps->empty()) s->Service = *ps;
  if (const std::string* m = meta.Find("http.method"); m && !m->empty()) {
    // OTLPResourceFromTags, written over the resource in place.
    const std::string* r = meta.Find("http.route");
    if (!r || r->empty()) r = meta.Find("grpc.path");
    // `m` and `r` point into the map and stay good because nothing is added to it between the
    // lookups and these writes.
    s->Resource.assign(*m);
    if (r && !r->empty()) s->Resource.append(" ").append(*r);
  } else if (std::string r = OTLPResourceFromTags(meta); !r.empty()) {
    // Reached only without a method, so the text can come from the messaging keys alone.
    s->Resource = std::move(r);
  } else {
    s->Resource.assign(in.name);
  }
  switch (in.kind) {
    case 2: s->Type = "web"; break;
    case 3:
      // The key's presence is enough: "redis" and "memcached" give "cache", and any other value,
      // even an empty one, gives "db".
      if (const std::string* db = meta.Find("db.system")) {
        s->Type = (*db == "redis" || *db == "memcached") ? "cache" : "db";
      } else {
        s->Type = "http";
      }
      break;
    default: s->Type = "custom"; break;
  }
  // Exception events fill the error texts only when the status says error; a span that recorded an
  // exception but ended well is left as it is.
  if (in.hasStatus && in.statusCode == otlppb::Status::STATUS_CODE_ERROR) {
    s->Error = 1;
    for (const auto& e : in.events) {
      std::string name(e.name);
      // Makes the name test ignore case, so "Exception" counts too. The lambda takes an unsigned
      // char because tolower is undefined for negative values.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name != "exception") continue;
      for (const auto& a : e.attributes) {
        // With several exception events the later ones write over the earlier, so the last one's
        // texts remain.
        if (a.key == "exception.message") meta.Set("error.msg", OTLPAnyValueString(a.value));
        else if (a.key == "exception.type") meta.Set("error.type", OTLPAnyValueString(a.value));
        else if (a.key == "exception.stacktrace") meta.Set("error.stack", OTLPAnyValueString(a.value));
      }
    }
  }
  return s;
}

// Groups one resource's spans into chunks by the low 64 bits of their trace ID, across all its
// scopes. Chunks come in the order their traces first appear and spans in the order sent: keys 7,
// 7, 9, 7 give a chunk of three spans and a chunk of one.
std::vector<std::unique_ptr<pb::TraceChunk>> OTLPConvertResource(
    const std::vector<std::pair<std::string, std::string>>& rattr, const OTLPResourceSpans& rs) {
  std::unordered_map<uint64_t, size_t> byKey;
  std::vector<std::unique_ptr<pb::TraceChunk>> chunks;
  // The spans of a trace mostly come one after another: the last span's
  // chunk is tried before the map.
  uint64_t lastKey = 0;
  pb::TraceChunk* last = nullptr;
  for (const auto& ils : rs.scopes) {
    for (const auto& span : ils.spans) {
      const uint64_t key = OTLPIDToUint64(span.traceID);
      // The null test matters for the first span: its key may be 0, as with an ID under 8 bytes,
      // and would equal the starting lastKey with no chunk made yet.
      if (!last || key != lastKey) {
        // The map holds positions in `chunks`. For a new key, the size before the push is the
        // place the new chunk will take.
        auto [it, fresh] = byKey.try_emplace(key, chunks.size());
        if (fresh) {
          chunks.push_back(std::make_unique<pb::TraceChunk>());
          chunks.back()->Priority = 1;
          chunks.back()->Spans.reserve(8);
        }
        // Stays valid as `chunks` grows: the vector moves its unique_ptrs, not the chunks they
        // own.
        last = chunks[it->second].get();
        lastKey = key;
      }
      last->Spans.push_back(OTLPConvertSpan(rattr, ils.library, span));
    }
  }
  // The card-number filter, as on the tracer endpoints.
  runMetaHook(chunks);
  return chunks;
}

// The tags for the receiver's request counts. "http" gives
// "endpoint_version:opentelemetry_http_v1", and a header that is absent or empty adds no tag at
// all rather than one without a value.
std::vector<std::string> OTLPTagsFromHeaders(const HeaderMap& h, const std::string& protocol) {
  std::vector<std::string> tags{"endpoint_version:opentelemetry_" + protocol + "_v1"};
  auto add = [&](const char* tag, const char* header) {
    if (std::string v = OtlpFirst(h, header); !v.empty()) tags.push_back(std::string(tag) + v);
  };
  add("lang:", "Zephrel-Meta-Lang");
  add("lang_version:", "Zephrel-Meta-Lang-Version");
  add("interpreter:", "Zephrel-Meta-Lang-Interpreter");
  add("lang_vendor:", "Zephrel-Meta-Lang-Interpreter-Vendor");
  return tags;
}

namespace {

// What the gRPC service and the HTTP handler share: the output queue, the settings, the in-flight
// total and the source records. Requests can run on several threads at once; `cfg` and
// `containerTags` are set when the backend is made and only read afterwards, while `sources` needs
// the lock.
struct OtlpReceiverImpl {
  util::Chan<std::unique_ptr<Payload>>* out;
  config::OTLP cfg;
  OTLPReceiver::ContainerTagsFunc containerTags;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Service> service;
  int port = 0;
  // The total that each payload's share is taken from in Enqueue, where it is held to
  // kDefaultMaxInflightBytes.
  std::shared_ptr<std::atomic<int64_t>> inflight = std::make_shared<std::atomic<int64_t>>(0);
  util::Mutex mu;
  std::map<info::Tags, std::shared_ptr<info::TagStats>> sources GUARDED_BY(mu);

  // The source record of a tag set, kept for the next payloads of the same
  // tracer while the sets kept are few and small; any other set gets a
  // record of its own that goes with its payload.
  std::shared_ptr<info::TagStats> Source(const info::Tags& t) {
    auto make = [&] {
      auto ts = std::make_shared<info::TagStats>();
      ts->Tags = t;
      ts->TagList = t.toArray();
      return ts;
    };
    // Tested before the lock, so sets that will not be kept never wait for it.
    if (!info::TagValuesFit(t)) return make();
    util::MutexLock lock(mu);
    auto it = sources.find(t);
    if (it != sources.end()) return it->second;
    // Comes after the lookup, so a full map still serves the sets it already has and turns away
    // only new ones.
    if (sources.size() >= info::kMaxTagSets) return make();
    return sources.emplace(t, make()).first->second;
  }

  // Puts the request's payloads on the queue before `deadline`: all of
  // them, or none (false). Each payload's spans are converted by the worker
  // that takes it (Payload::Decode), so that the records are made,
  // processed and dropped on one thread.
  bool ProcessRequest(const std::string& protocol, const HeaderMap& h, std::shared_ptr<const OtlpHeld> held,
                      size_t encodedBytes, std::chrono::steady_clock::time_point deadline) {
    // Points into `held`. Each payload's Convert holds its own reference to that object, so the
    // records and their bytes live until the last of those closures is gone.
    const OTLPTraces& req = held->req;
    const size_t resources = req.resources.size();
    std::vector<std::unique_ptr<Payload>> payloads;
    payloads.reserve(resources);
    // The request's container and its tags, shared by its payloads.
    const std::string containerID = OtlpFirst(h, "Zephrel-Container-ID");
    std::string ctags;
    // Looked up once for the request, and only when there is an ID, a payload to carry the tags
    // and a function to ask.
    if (!containerID.empty() && resources > 0 && containerTags) ctags = containerTags(containerID);
    // Three times the encoded size, split evenly: 1,000,000 bytes in 4 resources charge 750,000 to
    // each payload. A request without resources gets 0 and avoids dividing by zero.
    const int64_t perPayload =
        resources > 0 ? static_cast<int64_t>(encodedBytes) * 3 / static_cast<int64_t>(resources) : 0;
    for (size_t ri = 0; ri < resources; ++ri) {
      const OTLPResourceSpans& rs = req.resources[ri];
      std::vector<std::pair<std::string, std::string>> rattr = OTLPResourceAttributes(rs.resource);
      auto rget = [&](std::string_view k) -> std::string {
        for (const auto& [kk, vv] : rattr) {
          if (kk == k) return vv;
        }
        return {};
      };
      info::Tags t;
      t.Lang = rget("telemetry.sdk.language");
      // The SDK's language attribute comes first and the header is used only when that is empty.
      if (t.Lang.empty()) t.Lang = OtlpFirst(h, "Zephrel-Meta-Lang");
      t.LangVersion = OtlpFirst(h, "Zephrel-Meta-Lang-Version");
      t.LangVendor = OtlpFirst(h, "Zephrel-Meta-Lang-Interpreter-Vendor");
      t.Interpreter = OtlpFirst(h, "Zephrel-Meta-Lang-Interpreter");
      // An SDK version of "1.2.0" gives "otlp-1.2.0"; without one the text is just "otlp-".
      t.TracerVersion = "otlp-" + rget("telemetry.sdk.version");
      t.EndpointVersion = "opentelemetry_" + protocol + "_v1";
      std::shared_ptr<info::TagStats> src = Source(t);
      auto tp = std::make_unique<pb::TracerPayload>();
      tp->ContainerID = containerID;
      if (!ctags.empty()) {
        tp->Tags = std::make_shared<pb::StringMap>();
        tp->Tags->Set("_zr.tags.container", ctags);
      }
      tp->LanguageName = t.Lang;
      tp->LanguageVersion = t.LangVersion;
      tp->TracerVersion = t.TracerVersion;
      auto p = std::make_unique<Payload>();
      p->Source = src;
      p->TracerPayload = std::move(tp);
      // Both counts are taken where the spans are converted, so a request
      // refused (and retried) or dropped unconverted counts in neither.
      p->Convert = [held, ri, rattr = std::move(rattr), tags = src->TagList](pb::TracerPayload& out) {
        const OTLPResourceSpans& spans = held->req.resources[ri];
        metrics::Count("zephrel.spanhub.otlp.spans", static_cast<int64_t>(spans.scopes.size()), tags, 1);
        out.Chunks = OTLPConvertResource(rattr, spans);
        metrics::Count("zephrel.spanhub.otlp.traces", static_cast<int64_t>(out.Chunks.size()), tags, 1);
      };
      payloads.push_back(std::move(p));
    }
    // An export without resources is a success, not a refusal, and its caller should not send it
    // again.
    if (payloads.empty()) return true;
    return Enqueue(payloads, perPayload, deadline);
  }

  // Tries, sleeps and tries again until the batch gets its room or the time runs out. The deadline
  // is checked only after a failed try, so a call whose deadline has already passed still gets
  // one.
  bool Enqueue(std::vector<std::unique_ptr<Payload>>& payloads, int64_t perPayload,
               std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (out->Closed()) return false;
      // Room in the in-flight budget for every payload, and in the queue.
      std::vector<InflightShare> shares;
      bool budget = true;
      // Stops at the first share refused, since a batch with only part of its budget is not sent.
      for (size_t i = 0; i < payloads.size() && budget; ++i) {
        auto s = InflightShare::TryTake(inflight, perPayload, kDefaultMaxInflightBytes);
        if (s) shares.push_back(std::move(*s));
        else budget = false;
      }
      // With a capacity of 100 and 98 queued there is room for 2, so 3 payloads wait. The min
      // keeps the unsigned subtraction from wrapping should the length read exceed the capacity. A
      // batch larger than the whole queue could never fit, so it goes ahead and its rest waits in
      // Send.
      const bool fits = out->Cap() - std::min(out->Cap(), out->Len()) >= payloads.size() || payloads.size() > out->Cap();
      if (budget && fits) {
        // Each share moves into its payload before the send, because a worker may take the payload
        // as soon as it is queued.
        for (size_t i = 0; i < payloads.size(); ++i) payloads[i]->Inflight = std::move(shares[i]);
        const size_t sent = out->TrySendAll(std::span(payloads));
        // Another sender took the room in between: the rest waits, as the
        // first ones are in already.
        for (size_t i = sent; i < payloads.size(); ++i) {
          if (!out->Send(std::move(payloads[i]))) break;
        }
        return true;
      }
      // Given up before the sleep, so that a waiting batch does not hold part of the budget others
      // could use.
      shares.clear();
      // Gives up when the next sleep would reach the deadline. With 10 ms allowed, tries come at
      // about 0, 1, 3 and 7 ms; the next pause of 8 would end at 15, so it returns at 7.
      if (std::chrono::steady_clock::now() + pause >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(8));
    }
  }
};

// Raw: the request's bytes are read here straight into records in an
// arena, so that the thousands of small records of an export cost a few
// block allocations, not one each, and are freed at once.
class OtlpTraceService final
    : public opentelemetry::proto::collector::trace::v1::TraceService::WithRawCallbackMethod_Export<
          opentelemetry::proto::collector::trace::v1::TraceService::Service> {
 public:
  // The service does not own `r`, which belongs to the backend and has to outlive the server's
  // calls.
  explicit OtlpTraceService(OtlpReceiverImpl* r) : r_(r) {}
  // Handles one call from start to end: size check, decoding, queueing, answer. Every path calls
  // Finish on the reactor once and then returns it; a path without Finish would leave the caller
  // waiting.
  grpc::ServerUnaryReactor* Export(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* body,
                                   grpc::ByteBuffer* resp) override {
    // Named on its first call only (a system call each time otherwise).
    static thread_local const bool named = (util::SetCurrentThreadName("otlp-grpc"), true);
    (void)named;
    auto* reactor = ctx->DefaultReactor();
    const auto start = std::chrono::steady_clock::now();
    // The limit itself is allowed: 4194304 bytes pass and 4194305 are refused. It is checked
    // before anything is copied or decoded.
    if (const size_t n = body->Length(); n > static_cast<size_t>(kOtlpMaxRecvBytes)) {
      reactor->Finish(grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          util::Sprintf("grpc: received message larger than max (%d vs. %d)", n, kOtlpMaxRecvBytes)));
      return reactor;
    }
    // A body in one slice is read where it is; others are copied into one.
    auto held = std::make_shared<OtlpHeld>();
    // The slice lives in `held` because the decoded records are views of its bytes.
    grpc::Slice& flat = held->slice;
    if ((!body->TrySingleSlice(&flat).ok() && !body->DumpToSingleSlice(&flat).ok()) ||
        !DecodeOTLPTraces(std::string_view(reinterpret_cast<const char*>(flat.begin()), flat.size()), held->req)) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                   "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
      return reactor;
    }
    HeaderMap h;
    for (const auto& [k, v] : ctx->client_metadata()) {
      // Copied out of the call's metadata; a key sent several times collects all its values under
      // one entry.
      h[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    }
    metrics::Count("zephrel.spanhub.otlp.payload", 1, OTLPTagsFromHeaders(h, "grpc"), 1);
    auto deadline = start + kOtlpMaxQueueWait;
    const auto callDeadline = ctx->deadline();
    // A call without a deadline shows the largest time point, and then only the queue's own wait
    // applies.
    if (callDeadline != std::chrono::system_clock::time_point::max()) {
      const auto left = callDeadline - std::chrono::system_clock::now() - kOtlpDeadlineMargin;
      // The caller's deadline is on the system clock, so just the time left is carried over to the
      // steady clock. With 3 seconds left, 2.8 remain after the margin and replace the 4-second
      // wait.
      deadline = std::min(deadline, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    // Read now, because `flat` refers into `held`, which is given away in the next call and may be
    // gone when that returns.
    const size_t encoded = flat.size();
    const bool ok = r_->ProcessRequest("grpc", h, std::move(held), encoded, deadline);
    timing::Since("zephrel.spanhub.otlp.process_grpc_request_ms", start);
    if (!ok) {
      // UNAVAILABLE tells an OTLP exporter that it may send the same export again.
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the trace pipeline is full; retry later"));
      return reactor;
    }
    // An empty response message encodes to no bytes, so one empty slice is the complete answer.
    grpc::Slice empty;
    *resp = grpc::ByteBuffer(&empty, 1);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  OtlpReceiverImpl* r_;
};

class OtlpCounting final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    // This point comes just before the status goes out, so the refusals made in Export are seen
    // here and need no count of their own there.
    if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = m->GetSendStatus();
      if (!st.ok()) {
        metrics::Count("zephrel.spanhub.otlp.error", 1,
                       {"endpoint_version:opentelemetry_grpc_v1", "reason:grpc_" + OtlpCodeName(st.error_code())}, 1);
      }
    }
    // Needed at every hook point, counted or not: the call does not go on until the interceptor
    // says so.
    m->Proceed();
  }
};

class OtlpCountingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    // gRPC takes ownership of the interceptor and deletes it with the call.
    return new OtlpCounting();
  }
};

std::expected<std::string, std::string> OtlpGunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapping only, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected("gzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before the code is looked at, as the round that reports the end of the stream can
    // also deliver its last bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Ten bytes is the fixed part of a gzip header. Input that stops after 6 bytes is called an
  // invalid header, and a failure with ten or more read is called an unexpected EOF. The total is
  // read before inflateEnd releases the stream.
  const bool header = zs.total_in >= 10;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(header ? std::string("unexpected EOF") : std::string("gzip: invalid header"));
  return out;
}

class OtlpBackend final : public OTLPReceiver::Backend {
 public:
  OtlpBackend(util::Chan<std::unique_ptr<Payload>>* out, const config::OTLP& cfg,
              OTLPReceiver::ContainerTagsFunc containerTags) {
    impl_.out = out;
    impl_.cfg = cfg;
    impl_.containerTags = std::move(containerTags);
  }
  // Stops the server before any member goes, because running calls use both the service and impl_.
  ~OtlpBackend() override { Stop(); }
  void Start() override;
  void Stop() override;
  int GRPCPort() const override { return impl_.port; }
  OTLPHTTPAnswer ServeHTTP(const HeaderMap& h, std::string body) override;
  bool ExportForTest(const std::string& wire, std::chrono::milliseconds budget) override;

 private:
  OtlpReceiverImpl impl_;
};

void OtlpBackend::Start() {
  // Port 0 turns off gRPC only; ServeHTTP works without Start.
  if (impl_.cfg.GRPCPort == 0) return;
  const std::string addr = util::Sprintf("%s:%d", impl_.cfg.BindHost, impl_.cfg.GRPCPort);
  // The builder and the server keep just a plain pointer to the service, so impl_ holds it for as
  // long as the server may run.
  impl_.service = std::make_unique<OtlpTraceService>(&impl_);
  grpc::ServerBuilder b;
  // BuildAndStart writes the bound port through this pointer and leaves 0 when the address could
  // not be bound, which is why the port is tested below along with the server.
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl_.port);
  b.SetMaxReceiveMessageSize(kOtlpTransportRecvBytes);
  b.RegisterService(impl_.service.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
  f.push_back(std::make_unique<OtlpCountingFactory>());
  b.experimental().SetInterceptorCreators(std::move(f));
  impl_.server = b.BuildAndStart();
  if (!impl_.server || impl_.port == 0) {
    impl_.server.reset();
    // Keeps GRPCPort() at 0 after a failed start.
    impl_.port = 0;
    (void)log::Criticalf("Error starting OpenTelemetry gRPC server: listen tcp %s: address unavailable or in use", addr);
    return;
  }
  log::Debugf("OpenTelemetry gRPC receiver running on %s:%d (internal use only)", impl_.cfg.BindHost,
              impl_.cfg.GRPCPort);
}

void OtlpBackend::Stop() {
  // Makes a second Stop harmless, such as the destructor's after an explicit one, and covers a
  // server that never started.
  if (!impl_.server) return;
  // A deadline of now cancels the calls still running instead of letting them finish. Wait returns
  // once they have ended, and only then is the server destroyed.
  impl_.server->Shutdown(std::chrono::system_clock::now());
  impl_.server->Wait();
  impl_.server.reset();
}

bool OtlpBackend::ExportForTest(const std::string& wire, std::chrono::milliseconds budget) {
  auto held = std::make_shared<OtlpHeld>();
  // A copy of the caller's bytes, since queued payloads may read their records after this call has
  // returned.
  held->bytes = wire;
  if (!DecodeOTLPTraces(held->bytes, held->req)) return false;
  return impl_.ProcessRequest("grpc", {}, std::move(held), wire.size(), std::chrono::steady_clock::now() + budget);
}

OTLPHTTPAnswer OtlpBackend::ServeHTTP(const HeaderMap& h, std::string body) {
  const auto start = std::chrono::steady_clock::now();
  // Its destructor records the time on every way out, refusals included.
  struct Timing {
    std::chrono::steady_clock::time_point start;
    ~Timing() { timing::Since("zephrel.spanhub.otlp.process_http_request_ms", start); }
  } timing{start};
  auto tags = OTLPTagsFromHeaders(h, "http");
  metrics::Count("zephrel.spanhub.otlp.payload", 1, tags, 1);
  auto fail = [&](const std::string& reason, const std::string& text) {
    // Works on a copy, so the reason goes on the error count and not on counts sent later with
    // `tags`.
    auto t = tags;
    t.push_back("reason:" + reason);
    metrics::Count("zephrel.spanhub.otlp.error", 1, t, 1);
    return OTLPHTTPAnswer{400, text + "\n"};
  };
  if (OtlpFirst(h, "Content-Encoding") == "gzip") {
    auto plain = OtlpGunzip(body);
    if (!plain) return fail(plain.error() == "unexpected EOF" ? "read_body" : "corrupt_gzip", plain.error());
    body = std::move(*plain);
  }
  // Measured after decompression, and the limit itself is refused: with a limit of 100, 99 bytes
  // pass and 100 do not. A limit of 0 or less means none.
  if (impl_.cfg.MaxRequestBytes > 0 && static_cast<int64_t>(body.size()) >= impl_.cfg.MaxRequestBytes) {
    return fail("read_body", ErrLimitedReaderLimitReached().message());
  }
  metrics::Count("zephrel.spanhub.otlp.bytes", static_cast<int64_t>(body.size()), tags, 1);
  // The protobuf body is read straight from its bytes; JSON goes through
  // libprotobuf's messages, of which the records are a view.
  auto held = std::make_shared<OtlpHeld>();
  // Taken before the protobuf branch moves the body away.
  const size_t encoded = body.size();
  const std::string ct = OtlpFirst(h, "Content-Type");
  // Without a content type the body is read as JSON, and so is any type other than the protobuf
  // one.
  const std::string media = ct.empty() ? "application/json" : getMediaType(ct);
  if (media == "application/x-protobuf") {
    // Moved before decoding, not after: the records are views of the bytes where they lie, and
    // moving a short string changes its address.
    held->bytes = std::move(body);
    if (!DecodeOTLPTraces(held->bytes, held->req)) {
      return fail("decode_proto", "proto: cannot parse invalid wire-format data");
    }
  } else {
    // Checked ahead of the parser, so that a body nested too deeply is refused before anything is
    // built from it.
    if (util::Error err = util::CheckJSONDepth(body)) return fail("decode_json", err.message());
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = true;
    // Parsed into `held` rather than a local, because the records made next point into this
    // message's strings.
    auto st = google::protobuf::util::JsonStringToMessage(body, &held->parsed, o);
    if (!st.ok()) return fail("decode_json", std::string(st.message()));
    OTLPViewOf(held->parsed, held->req);
  }
  if (!impl_.ProcessRequest("http", h, std::move(held), encoded,
                             std::chrono::steady_clock::now() + kOtlpMaxQueueWait)) {
    // 503 says the queue had no room and the same body may be sent again, where the 400 from
    // `fail` says the body itself was refused.
    return OTLPHTTPAnswer{503, "the trace pipeline is full; retry later\n"};
  }
  // The answer's defaults: status 200 and an empty body.
  return {};
}

}  // namespace

}  // namespace kelvane::trace::api

// C linkage keeps the name free of C++ mangling, so that it can be looked up by this exact text
// once the module is loaded. The caller owns the backend, which opens no port until its Start is
// called.
extern "C" std::unique_ptr<kelvane::trace::api::OTLPReceiver::Backend> kelvane_grpcmod_otlp_receiver_new(
    kelvane::util::Chan<std::unique_ptr<kelvane::trace::api::Payload>>* out, const kelvane::trace::config::OTLP& cfg,
    kelvane::trace::api::OTLPReceiver::ContainerTagsFunc containerTags) {
  return std::make_unique<kelvane::trace::api::OtlpBackend>(out, cfg, std::move(containerTags));
}
