/*
 * Turns external metric values into ConfigMap keys and JSON text, and reads them back in two
 * layouts that differ in the name of the reference member. Both decoders go through ParseObject,
 * ReadCommon and ReadRef, and stop at the first member of a wrong type. Missing and null members
 * leave the defaults in place, so text of one layout also passes the other decoder, with an empty
 * reference. The store relies on this to tell the layouts apart.
 */
#include "pkg/fleetward/custommetrics/types.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/json_writer.h"
#include "pkg/util/strfmt.h"

namespace kelvane::custommetrics {

// The type comes first here and is absent from the older key, so the same autoscaler and metric
// give different keys in the two layouts: external_metric-horizontal-default-web-m against
// external_metric-default-web-m.
std::string ExternalMetricValueKeyFunc(const ExternalMetricValue& v) {
  std::string k(kExternalMetricPrefix);
  for (const std::string* part : {&v.Ref.Type, &v.Ref.Namespace, &v.Ref.Name, &v.MetricName}) {
    k += '-';
    k += *part;
  }
  return k;
}

std::string DeprecatedExternalMetricValueKeyFunc(const DeprecatedExternalMetricValue& v) {
  std::string k(kExternalMetricPrefix);
  for (const std::string* part : {&v.HPA.Namespace, &v.HPA.Name, &v.MetricName}) {
    k += '-';
    k += *part;
  }
  return k;
}

std::string ToJSON(const ExternalMetricValue& v) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("metricName").String(v.MetricName);
  w.Key("labels");
  // An absent map is written as null and an empty one as {}, which keeps the two distinct when the
  // text is read back.
  if (v.Labels) {
    w.BeginObject();
    for (const auto& [k, val] : *v.Labels) w.Key(k).String(val);  // std::map: ascending keys
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("ts").Int(v.Timestamp);
  w.Key("reference").BeginObject();
  w.Key("type").String(v.Ref.Type);
  w.Key("name").String(v.Ref.Name);
  w.Key("namespace").String(v.Ref.Namespace);
  w.Key("uid").String(v.Ref.UID);
  w.EndObject();
  w.Key("value").Double(v.Value);
  w.Key("valid").Bool(v.Valid);
  w.EndObject();
  // The empty text is the only sign of failure, and callers must test for it before storing the
  // result.
  if (w.Finish()) return {};  // only a NaN or infinite value gets here
  return out;
}

namespace {

using nlohmann::json;

util::Error TypeError(std::string_view field, const char* want) {
  return util::Errorf("json: cannot unmarshal into field %s of type %s", field, want);
}

// On a missing or null member out keeps what it held, so the caller's default stands.
util::Error ReadText(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, "string");
  out = it->get<std::string>();
  return {};
}

// A string or number under the key is an error, unlike a missing or null member, which leaves ref
// as it was.
util::Error ReadRef(const json& o, const char* key, ObjectReference& ref, bool& present) {
  auto it = o.find(key);
  present = false;
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) return TypeError(key, "ObjectReference");
  present = true;
  if (auto e = ReadText(*it, "type", ref.Type)) return e;
  if (auto e = ReadText(*it, "name", ref.Name)) return e;
  if (auto e = ReadText(*it, "namespace", ref.Namespace)) return e;
  return ReadText(*it, "uid", ref.UID);
}

// The fields both layouts share.
template <class V>
util::Error ReadCommon(const json& o, V& v) {
  if (auto e = ReadText(o, "metricName", v.MetricName)) return e;
  if (auto it = o.find("labels"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError("labels", "map[string]string");
    // The map is filled first and assigned only when all its values are strings. An empty object
    // therefore gives a present but empty map, while null never gets here and leaves Labels
    // absent.
    std::map<std::string, std::string> m;
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) return TypeError("labels", "map[string]string");
      m[k] = val.template get<std::string>();
    }
    v.Labels = std::move(m);
  }
  if (auto it = o.find("ts"); it != o.end() && !it->is_null()) {
    // Only JSON integers pass: 5 is accepted, but 5.0 is refused even though it is a whole number.
    if (!it->is_number_integer()) return TypeError("ts", "int64");
    v.Timestamp = it->get<int64_t>();
  }
  if (auto it = o.find("value"); it != o.end() && !it->is_null()) {
    // Integers are accepted here too, so a stored 3 is read as 3.0.
    if (!it->is_number()) return TypeError("value", "float64");
    v.Value = it->get<double>();
  }
  if (auto it = o.find("valid"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return TypeError("valid", "bool");
    v.Valid = it->get<bool>();
  }
  return {};
}

std::expected<json, util::Error> ParseObject(std::string_view text) {
  // Exceptions are turned off, so malformed text gives a discarded value that must be checked
  // before anything else is done with it.
  json o = json::parse(text, nullptr, false);
  if (o.is_discarded()) return std::unexpected(util::MakeError("invalid character in the stored value: not JSON"));
  if (!o.is_object())
    return std::unexpected(util::MakeError("json: cannot unmarshal a non-object into a metric value"));
  return o;
}

}  // namespace

// Success does not prove that a "reference" was there; callers that need one must look at
// Ref.Type.
std::expected<ExternalMetricValue, util::Error> ExternalMetricValueFromJSON(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return std::unexpected(o.error());
  ExternalMetricValue v;
  bool present = false;
  if (auto e = ReadCommon(*o, v)) return std::unexpected(e);
  if (auto e = ReadRef(*o, "reference", v.Ref, present)) return std::unexpected(e);
  return v;
}

std::expected<DeprecatedExternalMetricValue, util::Error> DeprecatedExternalMetricValueFromJSON(std::string_view text) {
  auto o = ParseObject(text);
  if (!o) return std::unexpected(o.error());
  DeprecatedExternalMetricValue v;
  bool present = false;
  if (auto e = ReadCommon(*o, v)) return std::unexpected(e);
  if (auto e = ReadRef(*o, "hpa", v.HPA, present)) return std::unexpected(e);
  return v;
}

std::string LabelsString(const LabelMap& l) {
  // A static empty map lets both branches below refer to an existing object, and makes an absent
  // selector print like an empty one.
  static const std::map<std::string, std::string> none;
  return util::Sprintf("%v", l ? *l : none);
}

}  // namespace kelvane::custommetrics
