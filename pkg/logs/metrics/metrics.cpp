/*
 * Creates the logs pipeline's expvar counters and telemetry metrics once and gives out the same
 * set on each call. The first Get runs Build, which fills the expvar map, publishes it, then
 * creates the telemetry metrics. A name that cannot be registered or published leads to a warning
 * or a no-op metric, and Build goes on.
 */
#include "pkg/logs/metrics/metrics.h"

#include "pkg/util/log/log.h"

namespace kelvane::logs::metrics {

namespace {

std::shared_ptr<telemetry::Counter> NewCounter(std::string_view name, std::vector<std::string> tags,
                                               std::string_view help) {
  auto c = telemetry::NewCounter("logs", name, std::move(tags), help);
  if (!c) {
    log::Warnf("unable to register the logs counter %s: %v", name, c.error());
    return telemetry::NoOpCounter();
  }
  return *c;
}

std::shared_ptr<telemetry::SimpleCounter> NewSimpleCounter(std::string_view name, std::string_view help) {
  // With no tag names there is a single series, so it is taken once here and callers need not look
  // it up for each count.
  return NewCounter(name, {}, help)->WithValues();
}

Metrics Build() {
  Metrics m;
  m.LogsExpvars = std::make_shared<expvar::Map>();
  auto addInt = [&](std::string_view key) {
    auto v = std::make_shared<expvar::Int>();
    m.LogsExpvars->Set(key, v);
    return v;
  };
  m.LogsDecoded = addInt("LogsDecoded");
  m.LogsProcessed = addInt("LogsProcessed");
  m.LogsSent = addInt("LogsSent");
  m.DestinationErrors = addInt("DestinationErrors");
  m.DestinationLogsDropped = std::make_shared<expvar::Map>();
  m.LogsExpvars->Set("DestinationLogsDropped", m.DestinationLogsDropped);
  m.BytesSent = addInt("BytesSent");
  m.EncodedBytesSent = addInt("EncodedBytesSent");
  m.SenderLatency = addInt("SenderLatency");
  if (auto err = expvar::Publish("logs-agent", m.LogsExpvars)) {
    log::Warnf("unable to publish the logs counters: %v", err);
  }

  m.TlmDecoded = NewSimpleCounter("decoded", "Total number of decoded logs");
  m.TlmProcessed = NewSimpleCounter("processed", "Total number of processed logs");
  m.TlmSent = NewSimpleCounter("sent", "Total number of sent logs");
  m.TlmDestinationErrors = NewSimpleCounter("network_errors", "Total number of network errors");
  m.TlmLogsDropped = NewCounter("dropped", {"destination"}, "Total number of logs dropped per Destination");
  m.TlmBytesSent = NewSimpleCounter("bytes_sent", "Total number of bytes send before encoding if any");
  m.TlmEncodedBytesSent = NewSimpleCounter("encoded_bytes_sent", "Total number of sent bytes after encoding if any");
  // The bucket bounds are in milliseconds. Unlike a counter, a histogram that fails to register is
  // replaced without a warning.
  auto h = telemetry::NewHistogram("logs", "sender_latency", {}, "Histogram of http sender latency in ms",
                                   {10, 25, 50, 75, 100, 250, 500, 1000, 10000});
  m.TlmSenderLatency = h ? *h : telemetry::NewHistogramNoOp();
  return m;
}

}  // namespace

const Metrics& Get() {
  // A local static is initialized under a lock: threads that arrive during the first call wait
  // until Build ends. Build must therefore not call Get, not even indirectly.
  static const Metrics m = Build();
  return m;
}

}  // namespace kelvane::logs::metrics
