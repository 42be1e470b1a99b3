// The transactional intake payload: the JSON body that carries one flush
// of the transactional batcher (topology, health, raw metrics and events of
// one or more checks and transactions) to `kel_url` + "/intake". It always
// travels with its transaction-action map (payload_transaction.h).
//
//   transactional::IntakePayload p{.InternalHostname = "host-1"};
//   p.Topologies.push_back(topo);
//   p.Events["api"].push_back(event);
//   auto body = p.MarshalJSON();
//   // {"internalHostname":"host-1","topologies":[...],"health":[],"metrics":[],"events":{"api":[...]}}
//
// The five keys come in this order and are always written: empty
// collections as [] ("events" as {}). A raw metric is the array [name,
// timestamp, value, {"hostname", "tags", "type"}], each metadata key left
// out when empty; "events" maps a source type name ("api" for events
// without one) to its events, keys in ascending order.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "pkg/health/health.h"
#include "pkg/metrics/event.h"
#include "pkg/telemetry/raw_metrics.h"
#include "pkg/topology/topology.h"
#include "pkg/util/error.h"

namespace kelvane::util {
class JsonWriter;
}

namespace kelvane::collector::transactional {

struct IntakePayload {
  std::string InternalHostname;                               // "internalHostname"
  std::vector<topology::Topology> Topologies;                 // "topologies"
  std::vector<healthdata::Health> Health;                     // "health"
  std::vector<telemetry::IntakeMetric> Metrics;               // "metrics"
  std::map<std::string, std::vector<metrics::Event>> Events;  // "events", by source type name

  // True when the four collections of both are deeply equal; the host name
  // is not compared. Compared with an empty payload it tells whether a
  // payload carries any data.
  bool EqualDataPayload(const IntakePayload& other) const;

  void WriteJson(util::JsonWriter& w) const;
  // Fails when a value cannot be written (a raw metric that is not a
  // finite number), naming the writer's error.
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const;
  // For diagnostics: the JSON text; on failure the error is printed on
  // standard output and the text is {"error": "<message>"}.
  std::string JSONString() const;
  // The default text form for logs: the fields in order, in braces.
  std::string String() const;
};

// A raw metric in its intake form onto a writer.
void WriteIntakeMetric(util::JsonWriter& w, const telemetry::IntakeMetric& m);
// "[name timestamp value map[hostname:.. tags:[..] type:raw]]" for logs.
std::string IntakeMetricText(const telemetry::IntakeMetric& m);

}  // namespace kelvane::collector::transactional
