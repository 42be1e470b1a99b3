// The external metric values that autoscalers need, as they are kept in
// memory and stored (one JSON text per value, under its value key).
//
//   ExternalMetricValue v{.MetricName = "nginx.net.request_per_s", .Labels = LabelMap{{{"app", "web"}}},
//                         .Ref = {"horizontal", "web", "default", "uid-1"}};
//   ExternalMetricValueKeyFunc(v);   // "external_metric-horizontal-default-web-nginx.net.request_per_s"
//   std::string stored = ToJSON(v);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::custommetrics {

// A metric's label selector; an absent map differs from an empty one.
using LabelMap = std::optional<std::map<std::string, std::string>>;

// The autoscaler that needs a value: Type is "horizontal" or "brimline".
struct ObjectReference {
  std::string Type;
  std::string Name;
  std::string Namespace;
  std::string UID;
  bool operator==(const ObjectReference&) const = default;
};

struct ExternalMetricValue {
  std::string MetricName;
  LabelMap Labels;
  int64_t Timestamp = 0;  // Unix seconds
  ObjectReference Ref;
  double Value = 0;
  bool Valid = false;
  bool operator==(const ExternalMetricValue&) const = default;
};

// The older stored layout ("hpa" in place of "reference"): read and
// deleted, never written.
struct DeprecatedExternalMetricValue {
  std::string MetricName;
  LabelMap Labels;
  int64_t Timestamp = 0;
  ObjectReference HPA;
  double Value = 0;
  bool Valid = false;
  bool operator==(const DeprecatedExternalMetricValue&) const = default;
};

struct MetricsBundle {
  std::vector<ExternalMetricValue> External;
  std::vector<DeprecatedExternalMetricValue> Deprecated;
};

inline constexpr std::string_view kExternalMetricPrefix = "external_metric";

// "external_metric-<type>-<namespace>-<name>-<metric>".
std::string ExternalMetricValueKeyFunc(const ExternalMetricValue& v);
// "external_metric-<namespace>-<name>-<metric>".
std::string DeprecatedExternalMetricValueKeyFunc(const DeprecatedExternalMetricValue& v);

// The stored form: one compact object, keys "metricName", "labels" (sorted
// keys, or null), "ts", "reference", "value", "valid" in this order.
std::string ToJSON(const ExternalMetricValue& v);
// Reads a stored value; a missing field keeps its zero value.
std::expected<ExternalMetricValue, util::Error> ExternalMetricValueFromJSON(std::string_view text);
std::expected<DeprecatedExternalMetricValue, util::Error> DeprecatedExternalMetricValueFromJSON(std::string_view text);

// The plain text form of a label selector: map[a:1 b:2] (map[] when absent).
std::string LabelsString(const LabelMap& l);

}  // namespace kelvane::custommetrics
