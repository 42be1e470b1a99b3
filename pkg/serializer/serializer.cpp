/*
 * Turns lists of events, series, service checks, sketches and metadata into request bodies and
 * hands them to a forwarder. A typical send checks its enable flag, moves the list into a
 * marshaler, encodes it and submits the bodies with headers that name the encoding used. Encoding
 * takes either a streaming route, which compresses while it writes, or the splitter, which
 * marshals and cuts. The encoding helpers return bodies and headers together as one Encoded, so
 * the two can't disagree. A disabled kind is dropped and reported as success, while a failed
 * encoding or submission comes back as an error.
 */
#include "pkg/serializer/serializer.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/process/api/payload.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metrics/event_payload.h"
#include "pkg/metrics/series_payload.h"
#include "pkg/metrics/service_check_payload.h"
#include "pkg/metrics/sketch_payload.h"
#include "pkg/serializer/marshaler/marshaler.h"
#include "pkg/serializer/split/split.h"
#include "pkg/serializer/stream/stream.h"
#include "pkg/util/compression/compression.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::serializer {
namespace {

// An events flush with more items than this that hits an oversized event
// goes through the splitter instead of being rebuilt per source type.
constexpr int kMaxItemCountForCreateMarshalersBySourceType = 100;

// The map shares ownership of both integers, so a value added through the members shows up in the
// published map at once.
struct Counters {
  std::shared_ptr<expvar::Map> map = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::Int> tooBigs = std::make_shared<expvar::Int>();
  std::shared_ptr<expvar::Int> tooBigsFallback = std::make_shared<expvar::Int>();

  Counters() {
    map->Set("SendEventsErrItemTooBigs", tooBigs);
    map->Set("SendEventsErrItemTooBigsFallback", tooBigsFallback);
    // A second registry entry only happens in tests that publish the same
    // name themselves; the counters keep working either way.
    (void)expvar::Publish("serializer", map);
  }
};

// Built on first use, which C++ makes thread-safe for a static local, and never deleted, so late
// senders can still count.
Counters& counters() {
  static Counters* c = new Counters();
  return *c;
}

// Works on its own copy, so the uncompressed header set it starts from stays as it is.
forwarder::Headers WithEncoding(forwarder::Headers h) {
  h.emplace_back("Content-Encoding", "deflate");
  return h;
}

}  // namespace

// The four header sets are static because Encoded keeps only a pointer to one of them; the address
// must stay valid after the encoding helper returns.
const forwarder::Headers& JSONHeaders() {
  static const forwarder::Headers h{{"Content-Type", "application/json"}};
  return h;
}
const forwarder::Headers& JSONHeadersCompressed() {
  // Calling JSONHeaders() here builds the base set first, whichever function is used first.
  static const forwarder::Headers h = WithEncoding(JSONHeaders());
  return h;
}
const forwarder::Headers& ProtobufHeaders() {
  static const forwarder::Headers h{{"Content-Type", "application/x-protobuf"}, {"Zr-Relaypack", kRelaypackVersion}};
  return h;
}
const forwarder::Headers& ProtobufHeadersCompressed() {
  static const forwarder::Headers h = WithEncoding(ProtobufHeaders());
  return h;
}

// Reading a counter before any event was sent is fine: it creates and publishes the counters with
// value zero.
int64_t SendEventsErrItemTooBigs() { return counters().tooBigs->Value(); }
int64_t SendEventsErrItemTooBigsFallback() { return counters().tooBigsFallback->Value(); }

// The enable flags are read once, so a later change of these settings has no effect on this
// object. The use_v2_api settings are different: they are looked up on each send. The one payload
// builder serves series, service checks and events alike, in spite of its name.
Serializer::Serializer(forwarder::Forwarder* fwd, forwarder::Forwarder* orchestrator, const config::Config& cfg)
    : forwarder_(fwd),
      orchestratorForwarder_(orchestrator),
      cfg_(cfg),
      seriesJSONPayloadBuilder_(stream::NewJSONPayloadBuilder(cfg.GetBool("enable_json_stream_shared_compressor_buffers"))),
      enableEvents_(cfg.GetBool("enable_payloads.events")),
      enableSeries_(cfg.GetBool("enable_payloads.series")),
      enableServiceChecks_(cfg.GetBool("enable_payloads.service_checks")),
      enableCheckRuns_(cfg.GetBool("enable_payloads.check_runs")),
      enableSketches_(cfg.GetBool("enable_payloads.sketches")),
      enableJSONToV1Intake_(cfg.GetBool("enable_payloads.json_to_v1_intake")),
      enableJSONStream_(cfg.GetBool("enable_stream_payload_serialization")),
      enableServiceChecksJSONStream_(cfg.GetBool("enable_service_checks_stream_payload_serialization")),
      enableEventsJSONStream_(cfg.GetBool("enable_events_stream_payload_serialization")),
      enableSketchProtobufStream_(cfg.GetBool("enable_sketch_stream_payload_serialization")) {
  // Publishes the counters at start-up, so they are visible before the first event is sent.
  counters();
  // These warnings appear once per object; the drops themselves are logged only at debug level, so
  // this is the visible sign of a switched-off kind.
  if (!enableEvents_) log::Warnf("event payloads are disabled: all events will be dropped");
  if (!enableSeries_) log::Warnf("series payloads are disabled: all series will be dropped");
  if (!enableServiceChecks_) log::Warnf("service_checks payloads are disabled: all service_checks will be dropped");
  if (!enableCheckRuns_) log::Warnf("check_runs payloads are disabled: all check_runs will be dropped");
  if (!enableSketches_) log::Warnf("sketches payloads are disabled: all sketches will be dropped");
  if (!enableJSONToV1Intake_) log::Warnf("JSON to V1 intake is disabled: all payloads to that endpoint will be dropped");
}

Serializer::~Serializer() = default;

std::unique_ptr<Serializer> NewSerializer(forwarder::Forwarder* fwd, forwarder::Forwarder* orchestrator,
                                          const config::Config* cfg) {
  // A null cfg selects the process-wide configuration.
  return std::make_unique<Serializer>(fwd, orchestrator, cfg ? *cfg : config::Global());
}

// Streams m item by item through the shared builder, with the policy for dropping an oversized
// item instead of failing the payload. The output is compressed JSON, hence the fixed header set.
std::expected<Serializer::Encoded, util::Error> Serializer::serializeStreamablePayload(
    marshaler::StreamJSONMarshaler& m) {
  auto payloads = seriesJSONPayloadBuilder_->BuildWithOnErrItemTooBigPolicy(m, stream::DropOversizedItem);
  if (!payloads) return std::unexpected(payloads.error());
  return Encoded{std::move(*payloads), &JSONHeadersCompressed()};
}

// Encodes through the splitter. The compress and use_json arguments choose both the marshal
// function and the headers, so the headers describe what the bodies really contain.
std::expected<Serializer::Encoded, util::Error> Serializer::serializePayload(const marshaler::AbstractMarshaler& m,
                                                                             bool compress, bool use_json) {
  const forwarder::Headers* headers;
  if (use_json) {
    headers = compress ? &JSONHeadersCompressed() : &JSONHeaders();
  } else {
    headers = compress ? &ProtobufHeadersCompressed() : &ProtobufHeaders();
  }
  auto payloads = split::Payloads(m, compress, use_json ? split::JSONMarshalFct : split::ProtoMarshalFct);
  if (!payloads) {
    // The %w verb keeps the cause inside the new error for callers that test for it.
    return std::unexpected(util::Errorf("could not split payload into small enough chunks: %w", payloads.error()));
  }
  return Encoded{std::move(*payloads), headers};
}

// Tries the cheapest form first: one marshaler over all events, where an item is a whole source
// type. If such an item is too big, it goes on to smaller units, choosing the route by the number
// of source types.
std::expected<Serializer::Encoded, util::Error> Serializer::serializeEventsStreamJSONMarshalerPayload(
    const marshaler::EventsStreamJSONMarshaler& m) {
  auto single = m.CreateSingleMarshaler();
  auto payloads = seriesJSONPayloadBuilder_->BuildWithOnErrItemTooBigPolicy(*single, stream::FailOnOversizedItem);
  if (payloads) return Encoded{std::move(*payloads), &JSONHeadersCompressed()};
  // Only an oversized item is worth a second attempt; other errors go straight back to the caller.
  if (!util::Is(payloads.error(), stream::ItemTooBigError())) return std::unexpected(payloads.error());

  counters().tooBigs->Add(1);
  // Len() counts source types here, not events. With 101 of them the flush goes to the splitter;
  // with 100 or fewer each type gets its own marshaler below.
  if (single->Len() > kMaxItemCountForCreateMarshalersBySourceType) {
    counters().tooBigsFallback->Add(1);
    return serializePayload(m, /*compress=*/true, /*use_json=*/true);
  }

  Encoded out{{}, &JSONHeadersCompressed()};
  for (auto& per_type : m.CreateMarshalersBySourceType()) {
    // In these marshalers an item is a single event, so the drop policy gives up one oversized
    // event and not its whole source type.
    auto part = seriesJSONPayloadBuilder_->BuildWithOnErrItemTooBigPolicy(*per_type, stream::DropOversizedItem);
    // An error in one type discards the bodies already built for the earlier ones, so the caller
    // never sees a partial result.
    if (!part) return std::unexpected(part.error());
    for (auto& p : *part) out.payloads.push_back(std::move(p));
  }
  return out;
}

// A list given away is freed as it is streamed; a list that comes back
// keeps its items so the caller can write over them again.
util::Error Serializer::SendSeries(metrics::Series series) { return sendSeries(series, /*giveBack=*/false); }

util::Error Serializer::SendSeriesReturning(metrics::Series& series) { return sendSeries(series, /*giveBack=*/true); }

// Shared body of both series calls. It moves the items out of series while it works; giveBack
// decides whether they return to the caller or go to RecycleSeries. When series are disabled it
// returns before the move, so the caller's list is unchanged.
util::Error Serializer::sendSeries(metrics::Series& series, bool giveBack) {
  if (!enableSeries_) {
    log::Debugf("series payloads are disabled: dropping it");
    return {};
  }
  const bool use_v2 = cfg_.GetBool("use_v2_api.series");
  auto m = metrics::NewSeriesMarshaler(std::move(series));
  // A guard object, so the items are handed on at every return below, failed encodings and
  // submissions included. It is declared after m and so destroyed before it, which keeps the from
  // reference valid.
  struct GiveBack {
    metrics::Series& to;
    metrics::SeriesMarshaler& from;
    bool on;
    ~GiveBack() {
      if (on) {
        to = from.TakeItems();
      } else {
        metrics::RecycleSeries(from.TakeItems());  // its room serves the next flush
      }
    }
  } handBack{series, *m, giveBack};
  // Starts as an empty success value; each of the three branches below assigns it before it is
  // tested.
  std::expected<Encoded, util::Error> encoded;
  if (use_v2) {
    auto ctx = marshaler::DefaultBufferContext();
    auto payloads = m->MarshalSplitCompress(ctx);
    if (payloads) {
      encoded = Encoded{std::move(*payloads), &ProtobufHeadersCompressed()};
    } else {
      encoded = std::unexpected(payloads.error());
    }
  } else if (enableJSONStream_) {
    // Must come before the streaming, and only when the list is not wanted back, because the guard
    // can return only items that still exist.
    if (!giveBack) m->ReleaseItemsOnceWritten();  // streamed once, dropped after
    encoded = serializeStreamablePayload(*m);
  } else {
    encoded = serializePayload(*m, /*compress=*/true, /*use_json=*/true);
  }
  if (!encoded) return util::Errorf("dropping series payload: %w", encoded.error());
  // Copies the shared static set, so the moves below empty this copy and not the set other sends
  // use.
  forwarder::Headers headers = *encoded->headers;
  // The endpoint follows the same use_v2 value that chose the encoding: protobuf bodies go to
  // SubmitSeries, JSON bodies to SubmitV1Series. Reading the setting again here could pair a body
  // with the wrong endpoint.
  if (use_v2) return forwarder_->SubmitSeries(std::move(encoded->payloads), std::move(headers));
  return forwarder_->SubmitV1Series(std::move(encoded->payloads), std::move(headers));
}

util::Error Serializer::SendServiceChecks(metrics::ServiceChecks checks) {
  if (!enableServiceChecks_) {
    log::Debugf("service_checks payloads are disabled: dropping it");
    return {};
  }
  auto m = metrics::NewServiceChecksMarshaler(std::move(checks));
  // Asked for only ahead of the streaming route; on the splitter route the marshaler keeps its
  // items.
  if (enableServiceChecksJSONStream_) m->ReleaseItemsOnceWritten();  // streamed once, dropped after
  auto encoded = enableServiceChecksJSONStream_ ? serializeStreamablePayload(*m)
                                                : serializePayload(*m, /*compress=*/true, /*use_json=*/true);
  if (!encoded) return util::Errorf("dropping service check payload: %w", encoded.error());
  forwarder::Headers headers = *encoded->headers;
  if (enableCheckRuns_) return forwarder_->SubmitV1CheckRuns(std::move(encoded->payloads), std::move(headers));
  return forwarder_->SubmitServiceChecks(std::move(encoded->payloads), std::move(headers));
}

// The v2 setting picks protobuf and SubmitEvents, otherwise JSON and SubmitV1Intake. Streaming
// exists only for the JSON form, so with v2 on the stream flag has no influence.
util::Error Serializer::SendEvents(metrics::Events events) {
  if (!enableEvents_) {
    log::Debugf("events payloads are disabled: dropping it");
    return {};
  }
  const bool use_v2 = cfg_.GetBool("use_v2_api.events");
  auto m = metrics::NewEventsMarshaler(std::move(events));
  std::expected<Encoded, util::Error> encoded;
  if (!use_v2 && enableEventsJSONStream_) {
    encoded = serializeEventsStreamJSONMarshalerPayload(*m);
  } else {
    // One flag drives both choices: use_v2 true gives use_json false, which selects the protobuf
    // marshal function and headers.
    encoded = serializePayload(*m, /*compress=*/true, /*use_json=*/!use_v2);
  }
  if (!encoded) return util::Errorf("dropping event payload: %w", encoded.error());
  forwarder::Headers headers = *encoded->headers;
  if (use_v2) return forwarder_->SubmitEvents(std::move(encoded->payloads), std::move(headers));
  return forwarder_->SubmitV1Intake(std::move(encoded->payloads), std::move(headers));
}

// Tries the streaming protobuf encoder first and falls back to the splitter when that encoding
// fails. A failed submission does not fall back: its error is returned as it is.
util::Error Serializer::SendSketch(metrics::SketchSeriesList sketches) {
  if (!enableSketches_) {
    log::Debugf("sketches payloads are disabled: dropping it");
    return {};
  }
  auto m = metrics::NewSketchSeriesMarshaler(std::move(sketches));
  if (enableSketchProtobufStream_) {
    auto ctx = marshaler::DefaultBufferContext();
    // MarshalSplitCompress is const, so after a failure m can still be passed to the splitter
    // below.
    auto payloads = m->MarshalSplitCompress(ctx);
    if (payloads) return forwarder_->SubmitSketchSeries(std::move(*payloads), ProtobufHeadersCompressed());
    log::Warnf("Error: %v trying to stream compress SketchSeriesList - falling back to split/compress method",
               payloads.error());
  }
  // The fallback bodies are not compressed; serializePayload therefore returns the header set
  // without Content-Encoding.
  auto encoded = serializePayload(*m, /*compress=*/false, /*use_json=*/false);
  if (!encoded) return util::Errorf("dropping sketch payload: %w", encoded.error());
  return forwarder_->SubmitSketchSeries(std::move(encoded->payloads), *encoded->headers);
}

// Common path of the three metadata calls, which differ only in the forwarder method passed as
// submit. The payload goes out as one compressed JSON body and is never split, so one that is too
// big ends in an error.
util::Error Serializer::sendMetadata(const marshaler::JSONMarshaler& m,
                                     util::Error (forwarder::Forwarder::*submit)(forwarder::Payloads,
                                                                                 forwarder::Headers)) {
  auto s = split::CheckSizeAndSerialize(m, /*compress=*/true, split::JSONMarshalFct);
  if (s.err) return util::Errorf("could not determine size of metadata payload: %w", s.err);
  // Both lengths are taken now because s.sent is moved into the payload before the final log line
  // needs them.
  const size_t raw_len = s.raw().size();
  const size_t sent_len = s.sent.size();
  log::Debugf("Sending metadata payload, content: %v", s.raw());
  if (s.too_big) {
    return util::Errorf(
        "metadata payload was too big to send (%d bytes compressed, %d bytes uncompressed), metadata payloads "
        "cannot be split",
        sent_len, raw_len);
  }
  forwarder::Payloads payloads{forwarder::MakePayload(std::move(s.sent))};
  if (auto err = (forwarder_->*submit)(std::move(payloads), JSONHeadersCompressed())) return err;
  log::Infof("Sent metadata payload, size (raw/compressed): %d/%d bytes.", raw_len, sent_len);
  return {};
}

util::Error Serializer::SendMetadata(const marshaler::JSONMarshaler& m) {
  return sendMetadata(m, &forwarder::Forwarder::SubmitMetadata);
}
util::Error Serializer::SendHostMetadata(const marshaler::JSONMarshaler& m) {
  return sendMetadata(m, &forwarder::Forwarder::SubmitHostMetadata);
}
util::Error Serializer::SendAgentchecksMetadata(const marshaler::JSONMarshaler& m) {
  return sendMetadata(m, &forwarder::Forwarder::SubmitAgentChecksMetadata);
}

// The enable flag is tested before the text, so with the endpoint disabled even invalid JSON is
// dropped with success.
util::Error Serializer::sendToV1Intake(std::string json) {
  if (!enableJSONToV1Intake_) {
    log::Debugf("JSON to V1 intake endpoint payloads are disabled: dropping it");
    return {};
  }
  // The value arrives encoded; refuse anything that is not one JSON text
  // rather than forward it to the intake.
  if (auto err = util::ValidateJson(json)) {
    return util::Errorf("could not serialize processes metadata payload: %w", err);
  }
  // Compresses into a separate buffer; json stays whole for the log lines after the submission,
  // which report its uncompressed size and content.
  auto compressed = compression::Compress(json);
  if (!compressed) return util::Errorf("could not compress processes metadata payload: %w", compressed.error());
  forwarder::Payloads payloads{forwarder::MakePayload(std::move(*compressed))};
  if (auto err = forwarder_->SubmitV1Intake(std::move(payloads), JSONHeadersCompressed())) return err;
  log::Infof("Sent intake payload, size: %d bytes.", json.size());
  log::Debugf("Sent intake payload, content: %v", json);
  return {};
}

util::Error Serializer::SendProcessesMetadata(std::string json) { return sendToV1Intake(std::move(json)); }
util::Error Serializer::SendJSONToV1Intake(std::string json) { return sendToV1Intake(std::move(json)); }

// Returns a reference to the encoder itself, so assigning to it replaces the encoding for the
// whole process. SendOrchestratorMetadata fetches it anew for each message.
PayloadEncoder& EncodeOrchestratorPayload() {
  static PayloadEncoder encode = [](const schema::BodyView& b) { return process::api::EncodePayload(b); };
  return encode;
}

// Sends the messages one after another, each as its own request. The first failure ends the call:
// earlier messages are already submitted, later ones are not tried. An empty list succeeds without
// a request.
util::Error Serializer::SendOrchestratorMetadata(std::vector<schema::MessageBody> messages, std::string hostname,
                                                 std::string cluster_id, int payload_type) {
  // A missing orchestrator forwarder is an error, unlike a disabled payload kind, which counts as
  // success.
  if (orchestratorForwarder_ == nullptr) return util::Errorf("orchestrator forwarder is not setup");
  for (const auto& msg : messages) {
    // Taken inside the loop, so each envelope carries the time of its own sending, in whole
    // seconds since the epoch.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // hostname and cluster_id are copied, not moved, because the next message needs them again.
    forwarder::Headers headers{{"X-Zr-Hostname", hostname},
                               {"X-Zr-Orchestrator-ClusterID", cluster_id},
                               {"X-ZR-Agent-Timestamp", std::to_string(now)}};
    auto encoded = EncodeOrchestratorPayload()(msg.view());
    if (!encoded) return log::Errorf("Unable to encode message: %s", encoded.error());
    forwarder::Payloads payloads{forwarder::MakePayload(std::move(*encoded))};
    auto responses =
        orchestratorForwarder_->SubmitOrchestratorChecks(std::move(payloads), std::move(headers), payload_type);
    if (!responses) return log::Errorf("Unable to submit payload: %s", responses.error());
    // Drain the replies so the forwarder's completion handlers never block;
    // the forwarder closes the queue after the last one or its time-out.
    if (*responses) {
      // Ends at the first empty result. The next message is not encoded until then, so a slow
      // reply holds up the rest of the list.
      while ((*responses)->Recv()) {}
    }
  }
  return {};
}

}  // namespace kelvane::serializer
