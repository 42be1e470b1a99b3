/*
 * Compares an intake payload with another and turns it into JSON for sending or into plain text
 * for logs. The JSON path runs from JSONString through MarshalJSON to WriteJson, which leaves a
 * failed write to be reported by the writer's Finish. The log text is built separately by String
 * and does not go through the writer, so a value that JSON cannot hold does not stop it.
 * Comparison is spelled out field by field in the helpers at the top, so a field added to a
 * compared type counts only once it is added there too.
 */
#include "pkg/collector/transactional/intake_payload.h"

#include <cstdio>

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::transactional {

namespace {

bool SameMeta(const telemetry::RawMetricsMetaData& a, const telemetry::RawMetricsMetaData& b) {
  return a.Hostname == b.Hostname && a.Tags == b.Tags && a.Type == b.Type;
}

// Values are compared with ==, so a NaN value makes a metric unequal even to its own copy.
bool SameMetric(const telemetry::IntakeMetric& a, const telemetry::IntakeMetric& b) {
  return a.Name == b.Name && a.Timestamp == b.Timestamp && a.Value == b.Value && SameMeta(a.Meta, b.Meta);
}

// Contexts are compared by content, not by address. If either pointer is null, they are equal only
// when both are.
bool SameContext(const std::shared_ptr<metrics::EventContext>& a, const std::shared_ptr<metrics::EventContext>& b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->SourceLinks.size() != b->SourceLinks.size()) return false;
  for (size_t i = 0; i < a->SourceLinks.size(); i++) {
    if (a->SourceLinks[i].Title != b->SourceLinks[i].Title || a->SourceLinks[i].URL != b->SourceLinks[i].URL) {
      return false;
    }
  }
  return a->SourceIdentifier == b->SourceIdentifier && a->ElementIdentifiers == b->ElementIdentifiers &&
         a->Source == b->Source && a->Category == b->Category && a->Data == b->Data;
}

bool SameEvent(const metrics::Event& a, const metrics::Event& b) {
  return a.Title == b.Title && a.Text == b.Text && a.Ts == b.Ts && a.Priority == b.Priority && a.Host == b.Host &&
         a.Tags == b.Tags && a.AlertType == b.AlertType && a.AggregationKey == b.AggregationKey &&
         a.SourceTypeName == b.SourceTypeName && a.EventType == b.EventType && a.OriginID == b.OriginID &&
         a.K8sOriginID == b.K8sOriginID && a.Cardinality == b.Cardinality &&
         SameContext(a.EventContext, b.EventContext);
}

// Order counts: the same elements in another sequence make the lists unequal. The size check comes
// first because the loop indexes both lists by the length of a.
template <class T, class Eq>
bool SameList(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

void WriteIntakeMetric(util::JsonWriter& w, const telemetry::IntakeMetric& m) {
  w.BeginArray();
  w.String(m.Name);
  w.Int(m.Timestamp);
  w.Double(m.Value);
  // The metadata object is written even when all three keys are left out, so the array keeps its
  // four elements.
  w.BeginObject();
  if (!m.Meta.Hostname.empty()) w.Key("hostname").String(m.Meta.Hostname);
  if (!m.Meta.Tags.empty()) w.Key("tags").Value(m.Meta.Tags);
  if (!m.Meta.Type.empty()) w.Key("type").String(m.Meta.Type);
  w.EndObject();
  w.EndArray();
}

std::string IntakeMetricText(const telemetry::IntakeMetric& m) {
  return util::Sprintf("[%s %d %v map[hostname:%s tags:%v type:%s]]", m.Name, m.Timestamp, m.Value, m.Meta.Hostname,
                       m.Meta.Tags, m.Meta.Type);
}

bool IntakePayload::EqualDataPayload(const IntakePayload& other) const {
  if (Topologies != other.Topologies || Health != other.Health) return false;
  if (!SameList(Metrics, other.Metrics, SameMetric)) return false;
  if (Events.size() != other.Events.size()) return false;
  // Both maps iterate in ascending key order, so walking them in step pairs equal keys. The size
  // check above keeps b from running past its end. A key with an empty list still counts: {"api":
  // []} differs from {}.
  for (auto a = Events.begin(), b = other.Events.begin(); a != Events.end(); ++a, ++b) {
    if (a->first != b->first || !SameList(a->second, b->second, SameEvent)) return false;
  }
  return true;
}

void IntakePayload::WriteJson(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("internalHostname").String(InternalHostname);
  w.Key("topologies").BeginArray();
  for (const auto& t : Topologies) t.WriteJson(w);
  w.EndArray();
  w.Key("health").BeginArray();
  for (const auto& h : Health) h.WriteJson(w);
  w.EndArray();
  w.Key("metrics").BeginArray();
  for (const auto& m : Metrics) WriteIntakeMetric(w, m);
  w.EndArray();
  w.Key("events").BeginObject();
  for (const auto& [sourceType, events] : Events) {
    w.Key(sourceType).BeginArray();
    for (const auto& e : events) e.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

// The result is all or nothing: when Finish reports an error, the text written so far is dropped.
std::expected<std::string, util::Error> IntakePayload::MarshalJSON() const {
  std::string out;
  // The writer fills out through a reference, so out must outlive it and is complete only after
  // Finish.
  util::JsonWriter w(out);
  WriteJson(w);
  if (util::Error err = w.Finish()) return std::unexpected(std::move(err));
  return out;
}

// Callers get text in both cases and cannot tell a failure from the return type, so a body meant
// for sending has to come from MarshalJSON.
std::string IntakePayload::JSONString() const {
  auto text = MarshalJSON();
  if (text) return std::move(*text);
  const std::string message = text.error().message();
  std::fprintf(stdout, "%s\n", message.c_str());
  std::fflush(stdout);
  return util::Sprintf("{\"error\": \"%s\"}", message);
}

// A payload with only the host name "h" gives "{h [] [] [] map[]}". Elements are separated by
// single spaces, with none before the first.
std::string IntakePayload::String() const {
  std::string out = "{" + InternalHostname + " [";
  for (size_t i = 0; i < Topologies.size(); i++) out += (i ? " " : "") + Topologies[i].String();
  out += "] [";
  for (size_t i = 0; i < Health.size(); i++) out += (i ? " " : "") + Health[i].String();
  out += "] [";
  for (size_t i = 0; i < Metrics.size(); i++) out += (i ? " " : "") + IntakeMetricText(Metrics[i]);
  out += "] map[";
  bool first = true;
  for (const auto& [sourceType, events] : Events) {
    // Two source types read as "map[api:[...] disk:[...]]", in key order.
    out += (first ? "" : " ") + sourceType + ":[";
    for (size_t i = 0; i < events.size(); i++) out += (i ? " " : "") + events[i].String();
    out += "]";
    first = false;
  }
  return out + "]}";
}

}  // namespace kelvane::collector::transactional
