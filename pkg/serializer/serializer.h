// The serializer: turns flushed series, sketches, service checks, events,
// metadata and intake values into request bodies and hands each list of
// bodies, with one header set, to exactly one forwarder operation.
//
//   auto s = serializer::NewSerializer(&main_forwarder, nullptr);
//   aggregator uses it as a MetricSerializer; metadata collectors call
//   SendMetadata / SendHostMetadata / SendAgentchecksMetadata.
//
// It keeps nothing between calls: a body list belongs to the forwarder once
// handed over, and a failed call drops that call's payload.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/forwarder/forwarder.h"
#include "pkg/schema/body.h"
#include "pkg/serializer/metric_serializer.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config
namespace kelvane::marshaler {
class AbstractMarshaler;
class StreamJSONMarshaler;
class EventsStreamJSONMarshaler;
}  // namespace kelvane::marshaler
namespace kelvane::stream {
class JSONPayloadBuilder;
}  // namespace kelvane::stream

namespace kelvane::serializer {

// The four process-wide header sets, names in canonical form.
const forwarder::Headers& JSONHeaders();
const forwarder::Headers& JSONHeadersCompressed();
const forwarder::Headers& ProtobufHeaders();
const forwarder::Headers& ProtobufHeadersCompressed();

// The payload schema version sent in "ZR-Relaypack".
inline constexpr const char* kRelaypackVersion = "v5.0.4";

// The encoder of orchestrator payloads (process::api::EncodePayload); tests replace it.
using PayloadEncoder = std::function<std::expected<std::string, util::Error>(const schema::BodyView&)>;
PayloadEncoder& EncodeOrchestratorPayload();

class Serializer final : public MetricSerializer, public AgentV1Serializer {
 public:
  // `fwd` must outlive the serializer; `orchestrator` may be null. The
  // switches are read from `cfg` now; `use_v2_api.series` and
  // `use_v2_api.events` on every call.
  Serializer(forwarder::Forwarder* fwd, forwarder::Forwarder* orchestrator, const config::Config& cfg);
  ~Serializer() override;

  util::Error SendEvents(metrics::Events events) override;
  util::Error SendHostMetadata(const marshaler::JSONMarshaler& m) override;
  util::Error SendJSONToV1Intake(std::string json) override;
  util::Error SendMetadata(const marshaler::JSONMarshaler& m) override;
  // Each message is encoded by EncodeOrchestratorPayload and sent alone.
  util::Error SendOrchestratorMetadata(std::vector<schema::MessageBody> messages, std::string hostname, std::string cluster_id,
                                       int payload_type) override;
  util::Error SendProcessesMetadata(std::string json) override;
  util::Error SendSeries(metrics::Series series) override;
  util::Error SendSeriesReturning(metrics::Series& series) override;
  util::Error SendServiceChecks(metrics::ServiceChecks checks) override;
  util::Error SendSketch(metrics::SketchSeriesList sketches) override;

  util::Error SendAgentchecksMetadata(const marshaler::JSONMarshaler& m);

  // Payload kinds as the switches left them.
  bool AreSeriesEnabled() const { return enableSeries_; }
  bool AreSketchesEnabled() const { return enableSketches_; }

 private:
  util::Error sendSeries(metrics::Series& series, bool giveBack);
  struct Encoded {
    forwarder::Payloads payloads;
    const forwarder::Headers* headers = nullptr;
  };
  [[nodiscard]] std::expected<Encoded, util::Error> serializeStreamablePayload(marshaler::StreamJSONMarshaler& m);
  [[nodiscard]] std::expected<Encoded, util::Error> serializePayload(const marshaler::AbstractMarshaler& m,
                                                                     bool compress, bool use_json);
  [[nodiscard]] std::expected<Encoded, util::Error> serializeEventsStreamJSONMarshalerPayload(
      const marshaler::EventsStreamJSONMarshaler& m);
  util::Error sendMetadata(const marshaler::JSONMarshaler& m,
                           util::Error (forwarder::Forwarder::*submit)(forwarder::Payloads, forwarder::Headers));
  util::Error sendToV1Intake(std::string json);

  forwarder::Forwarder* forwarder_;
  forwarder::Forwarder* orchestratorForwarder_;
  const config::Config& cfg_;
  std::unique_ptr<stream::JSONPayloadBuilder> seriesJSONPayloadBuilder_;
  bool enableEvents_;
  bool enableSeries_;
  bool enableServiceChecks_;
  bool enableCheckRuns_;
  bool enableSketches_;
  bool enableJSONToV1Intake_;
  bool enableJSONStream_;
  bool enableServiceChecksJSONStream_;
  bool enableEventsJSONStream_;
  bool enableSketchProtobufStream_;
};

// Reads the switches from `cfg` (config::Global() when null) and logs a
// warning for each payload kind that is switched off.
std::unique_ptr<Serializer> NewSerializer(forwarder::Forwarder* fwd, forwarder::Forwarder* orchestrator,
                                          const config::Config* cfg = nullptr);

// Counters of the published map "serializer".
int64_t SendEventsErrItemTooBigs();
int64_t SendEventsErrItemTooBigsFallback();

}  // namespace kelvane::serializer
