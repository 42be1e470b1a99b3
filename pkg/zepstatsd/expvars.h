// Self-observation of the statsd intake: the expvar map "zepstatsd" with
// its counters, and the telemetry metrics of the subsystem "zepstatsd"
// that the parser, the pools and the enrichment count into. All are
// registered once per process, on first use.
#pragma once

#include <memory>

namespace kelvane::expvar {
class Int;
class Map;
}  // namespace kelvane::expvar

namespace kelvane::telemetry {
class Counter;
class Gauge;
class SimpleCounter;
}  // namespace kelvane::telemetry

namespace kelvane::zepstatsd {

struct ZepstatsdExpvars {
  // The published map "zepstatsd" (the server adds "PacketsLastSecond").
  // It also shows "ContextsDropped": samples of new contexts the
  // aggregator dropped at its context limit.
  std::shared_ptr<expvar::Map> map;
  std::shared_ptr<expvar::Int> ServiceCheckParseErrors;
  std::shared_ptr<expvar::Int> ServiceCheckPackets;
  std::shared_ptr<expvar::Int> EventParseErrors;
  std::shared_ptr<expvar::Int> EventPackets;
  std::shared_ptr<expvar::Int> MetricParseErrors;
  std::shared_ptr<expvar::Int> MetricPackets;
  std::shared_ptr<expvar::Int> UnterminatedMetricErrors;
  // Lines about bad input left out of the log by its rate limit.
  std::shared_ptr<expvar::Int> ErrorLogsSuppressed;
  // Resets of the workers' string interners (a full table, or too many
  // bytes of text in it): the texts interned so far are dropped.
  std::shared_ptr<expvar::Int> StringInternerResets;
};

// The process-wide counters, published under "zepstatsd" on first call.
const ZepstatsdExpvars& Expvars();

struct ZepstatsdTelemetry {
  // processed{message_type, state, origin}
  std::shared_ptr<telemetry::Counter> processed;
  // processed bound to ("metrics", "ok", "") and ("metrics", "error", "").
  std::shared_ptr<telemetry::SimpleCounter> processedOK;
  std::shared_ptr<telemetry::SimpleCounter> processedError;
  std::shared_ptr<telemetry::Counter> float64ListPoolGet;
  std::shared_ptr<telemetry::Counter> float64ListPoolPut;
  std::shared_ptr<telemetry::Gauge> float64ListPool;
  std::shared_ptr<telemetry::Counter> stringInternerResets;
};

// The process-wide telemetry metrics, registered on first call.
const ZepstatsdTelemetry& Telemetry();

}  // namespace kelvane::zepstatsd
