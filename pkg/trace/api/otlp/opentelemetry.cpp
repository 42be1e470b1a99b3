/*
 * Turns an encoded OTLP export into traces, one for each instrumentation library group of each
 * resource. OtelDecode parses the body, reads the resource's account with OtelAccountID, and has
 * OtelDetermineStatus move the HTTP library's spans into the spans that own them. Each remaining
 * span then becomes a pb::Span: OtelMapAttributes fills its text map and OtelMapErrors reads the
 * HTTP status back out of that map, so it has to run second. The C function at the end is the way
 * in from outside the module.
 */
#include "pkg/trace/api/opentelemetry.h"

#include <charconv>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "pkg/trace/api/otlp/otlp_internal.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::api {
namespace {

namespace otc = kel::opentelemetry::proto::common::v1;
namespace ott = kel::opentelemetry::proto::trace::v1;
using OtelRequest = kel::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

constexpr std::string_view kHTTPLibrary = "@opentelemetry/instrumentation-http";
constexpr std::string_view kLambdaLibrary = "@opentelemetry/instrumentation-aws-lambda";

// The first "cloud.account.id" found in a Lambda group decides: if its value is not a string the
// answer is empty and the search stops there. An empty answer means that no account is written on
// the spans.
std::string OtelAccountID(const ott::ResourceSpans& rs) {
  for (const auto& g : rs.instrumentation_library_spans()) {
    if (g.instrumentation_library().name() != kLambdaLibrary) continue;
    for (const auto& s : g.spans()) {
      for (const auto& a : s.attributes()) {
        if (a.key() != "cloud.account.id") continue;
        return a.value().value_case() == otc::AnyValue::kStringValue ? a.value().string_value() : std::string();
      }
    }
  }
  return {};
}

// Whether HTTP span `h` is a child of `o`. `o` must itself have a parent, so an HTTP span directly
// under a root span stays a span of its own.
bool OtelMatches(const ott::Span& h, const ott::Span& o) {
  return !h.parent_span_id().empty() && o.span_id().size() >= 2 && o.parent_span_id().size() >= 2 &&
         h.parent_span_id() == o.span_id();
}

// The groups of one resource: HTTP groups (their attached spans removed),
// Lambda groups, other groups (with the attached spans' attributes).
std::vector<ott::InstrumentationLibrarySpans*> OtelDetermineStatus(ott::ResourceSpans& rs) {
  std::vector<ott::InstrumentationLibrarySpans*> http, lambda, other;
  for (auto& g : *rs.mutable_instrumentation_library_spans()) {
    const std::string& name = g.instrumentation_library().name();
    if (name == kHTTPLibrary) http.push_back(&g);
    else if (name == kLambdaLibrary) lambda.push_back(&g);
    else other.push_back(&g);
  }
  std::vector<ott::Span> attached;
  for (auto* g : http) {
    // Unmatched spans are gathered here and swapped in after the loop, so the group's list is not
    // changed while it is being walked.
    google::protobuf::RepeatedPtrField<ott::Span> keep;
    for (auto& h : *g->mutable_spans()) {
      bool matched = false;
      for (auto* o : other) {
        for (const auto& os : o->spans()) {
          if (OtelMatches(h, os)) {
            matched = true;
            break;
          }
        }
        if (matched) break;
      }
      // Copied, because the swap below discards the original while its attributes are still
      // needed.
      if (matched) attached.push_back(h);
      else *keep.Add() = h;
    }
    g->mutable_spans()->Swap(&keep);
  }
  for (auto* o : other) {
    for (auto& os : *o->mutable_spans()) {
      for (const auto& h : attached) {
        if (OtelMatches(h, os)) {
          // Added at the end, so for a key both spans have, the HTTP span's value is mapped last.
          // A status of 500 on the HTTP span thus marks its owner as failed.
          for (const auto& a : h.attributes()) *os.add_attributes() = a;
        }
      }
    }
  }
  std::vector<ott::InstrumentationLibrarySpans*> out = http;
  out.insert(out.end(), lambda.begin(), lambda.end());
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

// Every mapped value becomes text: 1.5 gives "1.500000", 7 gives "7" and true gives "true".
// Arrays, lists and unset values are logged and left out.
void OtelMapAttributes(const google::protobuf::RepeatedPtrField<otc::KeyValue>& attrs, pb::StringMap& meta) {
  for (const auto& a : attrs) {
    const auto& v = a.value();
    switch (v.value_case()) {
      case otc::AnyValue::kStringValue: meta.Set(a.key(), v.string_value()); break;
      case otc::AnyValue::kDoubleValue: meta.Set(a.key(), util::Sprintf("%f", v.double_value())); break;
      case otc::AnyValue::kIntValue: meta.Set(a.key(), std::to_string(v.int_value())); break;
      case otc::AnyValue::kBoolValue: meta.Set(a.key(), std::string(v.bool_value() ? "true" : "false")); break;
      default:
        log::Warnf("Open Telemetry, Unable to map the value '%s' of type '%s' into the meta struct.",
                   a.ShortDebugString(), a.GetTypeName());
        break;
    }
  }
}

void OtelMapErrors(pb::Span& s) {
  const std::string* code = s.Meta ? s.Meta->Find("http.status_code") : nullptr;
  if (!code || code->empty()) return;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), v);
  // The whole text must be a number of at least 400: "503" sets Error to 503, while "399" and
  // "503x" change nothing.
  if (ec != std::errc() || end != code->data() + code->size() || v < 400) return;
  s.Error = static_cast<int32_t>(v);
  s.Metrics.emplace();
  s.Metrics->Set("http.status_code", static_cast<double>(v));
}

std::expected<pb::Traces, util::Error> OtelDecode(std::string_view body) {
  OtelRequest req;
  if (!req.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return std::unexpected(util::Error("proto: cannot parse invalid wire-format data"));
  }
  pb::Traces traces;
  for (auto& rs : *req.mutable_resource_spans()) {
    const std::string account = OtelAccountID(rs);
    for (auto* g : OtelDetermineStatus(rs)) {
      pb::Trace trace;
      const auto& lib = g->instrumentation_library();
      for (const auto& in : g->spans()) {
        pb::SpanPtr s = std::make_unique<pb::Span>();
        s->Service = "openTelemetry";
        s->Resource = "openTelemetry";
        s->Type = "openTelemetry";
        s->Name = in.name();
        s->Start = static_cast<int64_t>(in.start_time_unix_nano());
        s->Duration = static_cast<int64_t>(in.end_time_unix_nano() - in.start_time_unix_nano());
        pb::StringMap& meta = s->Meta.emplace();
        meta.Set("source", std::string("openTelemetry"));
        meta.Set("instrumentation_library", lib.name());
        meta.Set("instrumentation_version", lib.version());
        if (!account.empty()) meta.Set("aws.account.id", account);
        // The span's attributes come after the fixed keys, so an attribute named "source" takes
        // the place of the one set above.
        OtelMapAttributes(in.attributes(), meta);
        OtelMapErrors(*s);
        // Identifiers as the OTLP receiver reads them: a hash of the
        // identifier's text would lose the order of its bytes and collide.
        if (!in.trace_id().empty()) s->TraceID = OTLPIDToUint64(in.trace_id());
        if (!in.span_id().empty()) s->SpanID = OTLPIDToUint64(in.span_id());
        // A Lambda library span gets no ParentID even when the export names one, so it stands at
        // the top of its trace.
        if (!in.parent_span_id().empty() && lib.name() != kLambdaLibrary) {
          s->ParentID = OTLPIDToUint64(in.parent_span_id());
        }
        trace.push_back(std::move(s));
      }
      // A group whose spans were all folded into others still gives a trace, an empty one.
      traces.push_back(std::move(trace));
    }
  }
  return traces;
}

}  // namespace

}  // namespace kelvane::trace::api

// DecodeOpenTelemetry's side in the module.
extern "C" std::expected<kelvane::trace::pb::Traces, kelvane::util::Error> kelvane_grpcmod_decode_open_telemetry(
    std::string_view body) {
  return kelvane::trace::api::OtelDecode(body);
}
