/*
 * Turns the JSON object of an autoscaler into its struct, field by field, and stops at the first
 * field of the wrong type. Absent and null fields are not errors and leave the defaults in place.
 * Both public functions run the same template, which reads the metadata first and the metrics
 * second, and the error from any helper travels up unchanged to become the result.
 */
#include "pkg/util/kubernetes/autoscalers/types.h"

namespace kelvane::autoscalers {

namespace {

using nlohmann::json;

util::Error WrongType(const char* field, const char* want) {
  return util::Errorf("cannot convert field %s: expected %s", field, want);
}

// Treats a missing key, a null value and a parent that is not an object alike, as nullptr. The
// pointer refers into o and is valid only as long as o is.
const json* Member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

// An absent key leaves out untouched and returns the empty error, which tests false in the
// callers' conditions.
util::Error TextField(const json& o, const char* key, std::string& out) {
  const json* v = Member(o, key);
  if (!v) return {};
  if (!v->is_string()) return WrongType(key, "string");
  out = v->get<std::string>();
  return {};
}

// Fills out entry by entry, so after an error it may hold part of the map. FromObject then
// discards the whole struct.
util::Error TextMap(const json& v, const char* field, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return WrongType(field, "map of strings");
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return WrongType(field, "map of strings");
    out[k] = val.get<std::string>();
  }
  return {};
}

util::Error ReadMeta(const json& obj, AutoscalerMeta& m) {
  const json* meta = Member(obj, "metadata");
  if (!meta) return {};
  if (!meta->is_object()) return WrongType("metadata", "object");
  for (auto [key, out] : {std::pair{"name", &m.Name}, std::pair{"namespace", &m.Namespace}, std::pair{"uid", &m.UID},
                          std::pair{"resourceVersion", &m.ResourceVersion}}) {
    if (auto e = TextField(*meta, key, *out)) return e;
  }
  if (const json* a = Member(*meta, "annotations")) return TextMap(*a, "metadata.annotations", m.Annotations);
  return {};
}

util::Error ReadMetrics(const json& obj, std::vector<MetricSpec>& out) {
  const json* spec = Member(obj, "spec");
  if (!spec) return {};
  if (!spec->is_object()) return WrongType("spec", "object");
  const json* metrics = Member(*spec, "metrics");
  if (!metrics) return {};
  if (!metrics->is_array()) return WrongType("spec.metrics", "list");
  // Metrics of other types are kept too, with External unset; choosing among them is left to the
  // inspection.
  for (const auto& m : *metrics) {
    if (!m.is_object()) return WrongType("spec.metrics", "list of objects");
    MetricSpec s;
    if (auto e = TextField(m, "type", s.Type)) return e;
    if (const json* ext = Member(m, "external")) {
      if (!ext->is_object()) return WrongType("spec.metrics.external", "object");
      ExternalMetricSource src;
      if (auto e = TextField(*ext, "metricName", src.MetricName)) return e;
      // Keeps three cases apart: no selector, a selector without matchLabels (HasSelector true,
      // labels absent), and matchLabels given as {} (labels present but empty). The last two must
      // not be merged, since the comparison of metrics distinguishes absent from empty.
      if (const json* sel = Member(*ext, "metricSelector")) {
        if (!sel->is_object()) return WrongType("spec.metrics.external.metricSelector", "object");
        src.HasSelector = true;
        if (const json* ml = Member(*sel, "matchLabels")) {
          std::map<std::string, std::string> labels;
          if (auto e = TextMap(*ml, "spec.metrics.external.metricSelector.matchLabels", labels)) return e;
          src.MatchLabels = std::move(labels);
        }
      }
      s.External = std::move(src);
    }
    out.push_back(std::move(s));
  }
  return {};
}

// T needs only the members Meta and Metrics. An empty object {} converts without error into an
// autoscaler with empty names and no metrics.
template <class T>
std::expected<T, util::Error> FromObject(const json& obj) {
  if (!obj.is_object()) return std::unexpected(util::MakeError("cannot convert a non-object into an autoscaler"));
  T t;
  if (auto e = ReadMeta(obj, t.Meta)) return std::unexpected(e);
  if (auto e = ReadMetrics(obj, t.Metrics)) return std::unexpected(e);
  return t;
}

}  // namespace

std::expected<HorizontalPodAutoscaler, util::Error> HPAFromObject(const nlohmann::json& obj) {
  return FromObject<HorizontalPodAutoscaler>(obj);
}

std::expected<BrimlinePodAutoscaler, util::Error> BPAFromObject(const nlohmann::json& obj) {
  return FromObject<BrimlinePodAutoscaler>(obj);
}

}  // namespace kelvane::autoscalers
