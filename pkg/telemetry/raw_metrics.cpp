/*
 * Turns raw metrics into two JSON forms: an object that leaves out empty fields, and the
 * four-element intake array. The intake path goes from RawMetrics through IntakeMetric to text,
 * and IntakeMetricJSON parses that text again. Encoding errors surface when the writer is
 * finished.
 */
#include "pkg/telemetry/raw_metrics.h"

#include <cstdio>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::telemetry {

namespace {

// The braces are written even when no field is set, so the intake array keeps its fourth element.
void WriteMeta(util::JsonWriter& w, const RawMetricsMetaData& m) {
  w.BeginObject();
  if (!m.Hostname.empty()) w.Key("hostname").String(m.Hostname);
  if (!m.Tags.empty()) {
    w.Key("tags").BeginArray();
    for (const auto& t : m.Tags) w.String(t);
    w.EndArray();
  }
  if (!m.Type.empty()) w.Key("type").String(m.Type);
  w.EndObject();
}

}  // namespace

std::expected<std::string, util::Error> IntakeMetric::MarshalJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginArray();
  w.String(Name);
  w.Int(Timestamp);
  w.Double(Value);
  WriteMeta(w, Meta);
  w.EndArray();
  // The text in out is returned only after Finish reports no error.
  if (util::Error err = w.Finish()) return std::unexpected(err);
  return out;
}

IntakeMetric RawMetrics::ConvertToIntakeMetric() const {
  return IntakeMetric{Name, Timestamp, Value, RawMetricsMetaData{HostName, Tags, "raw"}};
}

nlohmann::json RawMetrics::IntakeMetricJSON() const {
  auto text = ConvertToIntakeMetric().MarshalJSON();
  if (!text) return nlohmann::json::array();
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Parsing without exceptions marks bad text as discarded. The size check also protects the
  // indexing below.
  if (v.is_discarded() || !v.is_array() || v.size() != 4) return nlohmann::json::array();
  // Numbers come back as floats, as a generic decoder reads them.
  v[1] = v[1].get<double>();
  v[2] = v[2].get<double>();
  return v;
}

std::string RawMetrics::JSONString() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  if (!Name.empty()) w.Key("name").String(Name);
  if (Timestamp != 0) w.Key("timestamp").Int(Timestamp);
  if (!HostName.empty()) w.Key("host_name").String(HostName);
  // NaN differs from 0, so it reaches the writer and causes the error handled below instead of
  // being dropped.
  if (Value != 0) w.Key("value").Double(Value);
  if (!Tags.empty()) {
    w.Key("tags").BeginArray();
    for (const auto& t : Tags) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  if (util::Error err = w.Finish()) {
    std::string text = err.message();
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
    return util::Sprintf("{\"error\": \"%s\"}", text);
  }
  return out;
}

}  // namespace kelvane::telemetry
