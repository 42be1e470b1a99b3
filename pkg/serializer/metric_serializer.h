// What the aggregator, the OTLP exporter and the metadata collectors hand
// their payloads to. The serializer turns each list into request bodies
// (JSON or protobuf, compressed, cut to the intake limits) and passes them
// to one forwarder operation. Every operation may be called from several
// threads at once; a disabled payload kind is not an error.
#pragma once

#include <string>
#include <vector>

#include "pkg/metrics/event.h"
#include "pkg/metrics/series.h"
#include "pkg/metrics/service_check.h"
#include "pkg/schema/body.h"
#include "pkg/util/error.h"

namespace kelvane::marshaler {
class JSONMarshaler;
}  // namespace kelvane::marshaler

namespace kelvane::serializer {

class MetricSerializer {
 public:
  virtual ~MetricSerializer() = default;

  virtual util::Error SendEvents(metrics::Events events) = 0;
  virtual util::Error SendHostMetadata(const marshaler::JSONMarshaler& m) = 0;
  // `json` is one complete JSON text.
  virtual util::Error SendJSONToV1Intake(std::string json) = 0;
  virtual util::Error SendMetadata(const marshaler::JSONMarshaler& m) = 0;
  // Orchestrator collector messages, each sent in its own envelope.
  virtual util::Error SendOrchestratorMetadata(std::vector<schema::MessageBody> messages, std::string hostname,
                                               std::string cluster_id, int payload_type) = 0;
  // `json` is one complete JSON text.
  virtual util::Error SendProcessesMetadata(std::string json) = 0;
  virtual util::Error SendSeries(metrics::Series series) = 0;
  // As SendSeries, and the list comes back when the call is done, its items
  // as the encoding left them (or none), for the caller to fill again: a
  // caller that sends large lists often keeps their memory.
  virtual util::Error SendSeriesReturning(metrics::Series& series) {
    util::Error err = SendSeries(std::move(series));
    series.clear();
    return err;
  }
  virtual util::Error SendServiceChecks(metrics::ServiceChecks checks) = 0;
  virtual util::Error SendSketch(metrics::SketchSeriesList sketches) = 0;
};

// The single operation the topology batcher uses.
class AgentV1Serializer {
 public:
  virtual ~AgentV1Serializer() = default;
  virtual util::Error SendJSONToV1Intake(std::string json) = 0;
};

}  // namespace kelvane::serializer
