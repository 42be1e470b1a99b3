// The tagger's own telemetry, registered under "tagger_" (one underscore).
//
//   telemetry::QueriesByCardinality(collectors::HighCardinality).Success->Inc();
//   telemetry::StoredEntities().Set(3, {"workloadmeta-container", "container_id"});
#pragma once

#include <memory>
#include <string_view>

#include "pkg/tagger/collectors/types.h"
#include "pkg/telemetry/telemetry.h"

namespace kelvane::tagger::telemetry {

struct CardinalityTelemetry {
  std::shared_ptr<kelvane::telemetry::SimpleCounter> EmptyEntityID;
  std::shared_ptr<kelvane::telemetry::SimpleCounter> EmptyTags;
  std::shared_ptr<kelvane::telemetry::SimpleCounter> Success;
};

// The "queries" counters of one cardinality ("unknown" for any other value).
const CardinalityTelemetry& QueriesByCardinality(collectors::TagCardinality c);

kelvane::telemetry::Gauge& StoredEntities();  // labels source, prefix
kelvane::telemetry::Counter& UpdatedEntities();
kelvane::telemetry::Gauge& PrunedEntities();
kelvane::telemetry::Gauge& Subscribers();
kelvane::telemetry::Counter& Events();  // label cardinality
kelvane::telemetry::Counter& Sends();
kelvane::telemetry::Counter& Queries();  // labels cardinality, status
kelvane::telemetry::Counter& ClientStreamErrors();
kelvane::telemetry::Counter& ServerStreamErrors();
kelvane::telemetry::Counter& Receives();

// Registers every instrument (idempotent); the first use does it too.
void Register();

}  // namespace kelvane::tagger::telemetry
