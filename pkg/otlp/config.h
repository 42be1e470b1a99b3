// The OTLP pipeline's settings from the agent's configuration: whether it
// runs, the receiver's tree (protocols and endpoints), spanhub's internal
// traces port, the two signal switches and the serializer exporter's
// `metrics` settings.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::otlp {

struct PipelineSettings {
  cascara::Map ReceiverConfig;
  uint32_t InternalTracesPort = 5003;
  bool MetricsEnabled = true;
  bool TracesEnabled = true;
  cascara::Map MetricsConfig;
  // The pipeline's own telemetry page, on loopback; 0: none.
  uint32_t TelemetryPort = 8888;
};

// `experimental.otlp.http_port` or `grpc_port` is set.
bool IsSetExperimentalPort(const config::Config& cfg);
// A port is set, or `experimental.otlp` holds a `receiver` section.
bool IsSetExperimental(const config::Config& cfg);
// The receiver's host: `apm_config.apm_non_local_traffic` wins over `bind_host`.
std::string GetReceiverHost(const config::Config& cfg);

// Every problem, joined by "; ".
std::expected<PipelineSettings, util::Error> FromExperimentalConfig(const config::Config& cfg);

// The endpoints the receiver tree turns on ("" for off), or the receiver's
// refusal ("empty config for OTLP receiver", ...).
struct Endpoints {
  std::string grpc;
  std::string http;
};
std::expected<Endpoints, util::Error> ReceiverEndpoints(const cascara::Map& receiver);

}  // namespace kelvane::otlp
