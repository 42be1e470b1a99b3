// The published counters of the logs pipeline: the expvar map "logs-agent"
// and the telemetry metrics of the subsystem "logs". Created and published
// on first use; shared by every pipeline for the life of the process.
//
//   const auto& m = metrics::Get();
//   m.LogsDecoded->Add(1);
//   m.TlmDecoded->Inc();
#pragma once

#include <memory>

#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"

namespace kelvane::logs::metrics {

struct Metrics {
  std::shared_ptr<expvar::Map> LogsExpvars;  // "logs-agent"
  std::shared_ptr<expvar::Int> LogsDecoded;
  std::shared_ptr<expvar::Int> LogsProcessed;
  std::shared_ptr<expvar::Int> LogsSent;
  std::shared_ptr<expvar::Int> DestinationErrors;
  std::shared_ptr<expvar::Map> DestinationLogsDropped;
  std::shared_ptr<expvar::Int> BytesSent;
  std::shared_ptr<expvar::Int> EncodedBytesSent;
  std::shared_ptr<expvar::Int> SenderLatency;

  std::shared_ptr<telemetry::SimpleCounter> TlmDecoded;
  std::shared_ptr<telemetry::SimpleCounter> TlmProcessed;
  std::shared_ptr<telemetry::SimpleCounter> TlmSent;
  std::shared_ptr<telemetry::SimpleCounter> TlmDestinationErrors;
  std::shared_ptr<telemetry::Counter> TlmLogsDropped;  // tag "destination"
  std::shared_ptr<telemetry::SimpleCounter> TlmBytesSent;
  std::shared_ptr<telemetry::SimpleCounter> TlmEncodedBytesSent;
  std::shared_ptr<telemetry::Histogram> TlmSenderLatency;
};

const Metrics& Get();

}  // namespace kelvane::logs::metrics
