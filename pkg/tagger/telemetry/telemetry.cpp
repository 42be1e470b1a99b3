/*
 * Creates the tagger's instruments together on first use and hands out references to them. The
 * accessors all go through I(), which holds the single set, so whichever is called first registers
 * everything. The query counters are also bound in advance to each cardinality and status, so that
 * counting a query needs no label look-up.
 */
#include "pkg/tagger/telemetry/telemetry.h"

namespace kelvane::tagger::telemetry {

namespace tlm = kelvane::telemetry;

namespace {

constexpr std::string_view kSubsystem = "tagger";
const tlm::Options kOpts{.NoExtraSeparator = true};

struct Instruments {
  std::shared_ptr<tlm::Gauge> storedEntities;
  std::shared_ptr<tlm::Counter> updatedEntities;
  std::shared_ptr<tlm::Gauge> prunedEntities;
  std::shared_ptr<tlm::Counter> queries;
  std::shared_ptr<tlm::Counter> clientStreamErrors;
  std::shared_ptr<tlm::Counter> serverStreamErrors;
  std::shared_ptr<tlm::Gauge> subscribers;
  std::shared_ptr<tlm::Counter> events;
  std::shared_ptr<tlm::Counter> sends;
  std::shared_ptr<tlm::Counter> receives;
  // Children of `queries` with their labels already filled in; `unknown` takes cardinalities
  // outside the three named ones.
  CardinalityTelemetry low, orchestrator, high, unknown;
};

// If the instrument cannot be created, a no-op one takes its place, so callers can count without
// checking for an error.
std::shared_ptr<tlm::Counter> Counter(std::string_view name, std::vector<std::string> labels, std::string_view help) {
  return tlm::NewCounterWithOpts(kSubsystem, name, std::move(labels), help, kOpts).value_or(tlm::NoOpCounter());
}

std::shared_ptr<tlm::Gauge> Gauge(std::string_view name, std::vector<std::string> labels, std::string_view help) {
  return tlm::NewGaugeWithOpts(kSubsystem, name, std::move(labels), help, kOpts).value_or(tlm::NoOpGauge());
}

// The values must follow the order in which the "queries" labels are declared, cardinality and
// then status. Swapping them would still compile but would count under the wrong labels.
CardinalityTelemetry NewCardinalityTelemetry(tlm::Counter& queries, std::string_view card) {
  return CardinalityTelemetry{queries.WithValues({card, "empty_entity_id"}), queries.WithValues({card, "empty_tags"}),
                              queries.WithValues({card, "success"})};
}

// The language runs the initializer of a local static once, even when several threads arrive
// together. The object is allocated and never deleted, so the references handed out stay valid to
// the end of the process, including while other static objects are being destroyed.
Instruments& I() {
  static Instruments* in = [] {
    auto* i = new Instruments;
    i->storedEntities = Gauge("stored_entities", {"source", "prefix"}, "Number of entities in the store.");
    i->updatedEntities = Counter("updated_entities", {}, "Number of updates made to entities.");
    i->prunedEntities = Gauge("pruned_entities", {}, "Number of pruned tagger entities.");
    i->queries = Counter("queries", {"cardinality", "status"}, "Queries made against the tagger.");
    i->clientStreamErrors = Counter("client_stream_errors", {}, "Errors received when streaming tagger events");
    i->serverStreamErrors = Counter("server_stream_errors", {}, "Errors when streaming out tagger events");
    i->subscribers = Gauge("subscribers", {}, "Number of channels subscribing to tagger events");
    i->events = Counter("events", {"cardinality"}, "Number of tagger events being sent out");
    i->sends = Counter("sends", {}, "Number of of times the tagger has sent a notification with a group of events");
    i->receives =
        Counter("receives", {}, "Number of of times the tagger has received a notification with a group of events");
    // These four must come after `queries` is assigned, because they dereference it.
    i->low = NewCardinalityTelemetry(*i->queries, "low");
    i->orchestrator = NewCardinalityTelemetry(*i->queries, "orchestrator");
    i->high = NewCardinalityTelemetry(*i->queries, "high");
    i->unknown = NewCardinalityTelemetry(*i->queries, "unknown");
    return i;
  }();
  return *in;
}

}  // namespace

// Calling this early makes the instruments exist before the first event is counted; otherwise the
// first accessor call creates them.
void Register() { (void)I(); }

const CardinalityTelemetry& QueriesByCardinality(collectors::TagCardinality c) {
  switch (c) {
    case collectors::LowCardinality:
      return I().low;
    case collectors::OrchestratorCardinality:
      return I().orchestrator;
    case collectors::HighCardinality:
      return I().high;
    default:
      return I().unknown;
  }
}

tlm::Gauge& StoredEntities() { return *I().storedEntities; }
tlm::Counter& UpdatedEntities() { return *I().updatedEntities; }
tlm::Gauge& PrunedEntities() { return *I().prunedEntities; }
tlm::Gauge& Subscribers() { return *I().subscribers; }
tlm::Counter& Events() { return *I().events; }
tlm::Counter& Sends() { return *I().sends; }
tlm::Counter& Queries() { return *I().queries; }
tlm::Counter& ClientStreamErrors() { return *I().clientStreamErrors; }
tlm::Counter& ServerStreamErrors() { return *I().serverStreamErrors; }
tlm::Counter& Receives() { return *I().receives; }

}  // namespace kelvane::tagger::telemetry
