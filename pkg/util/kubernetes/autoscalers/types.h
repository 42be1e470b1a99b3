// The two kinds of autoscaler whose external metrics the processor reads:
// HorizontalPodAutoscaler (autoscaling/v2beta1) and the BrimlinePodAutoscaler
// custom resource, both read from their JSON objects.
//
//   auto hpa = autoscalers::HPAFromObject(obj);   // error when a field has the wrong type
//   for (const auto& m : hpa->Metrics) if (m.Type == "External" && m.External) ...
#pragma once

#include "pkg/util/nlohmann/json.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/fleetward/custommetrics/types.h"
#include "pkg/util/error.h"

namespace kelvane::autoscalers {

struct ExternalMetricSource {
  std::string MetricName;
  bool HasSelector = false;             // a metricSelector was given
  custommetrics::LabelMap MatchLabels;  // its matchLabels (absent when not given)
};

struct MetricSpec {
  std::string Type;
  std::optional<ExternalMetricSource> External;
};

struct AutoscalerMeta {
  std::string Name, Namespace, UID, ResourceVersion;
  std::map<std::string, std::string> Annotations;
};

struct HorizontalPodAutoscaler {
  AutoscalerMeta Meta;
  std::vector<MetricSpec> Metrics;
};

struct BrimlinePodAutoscaler {
  AutoscalerMeta Meta;
  std::vector<MetricSpec> Metrics;
};

inline constexpr const char* kBPAGroup = "kelvane.com";
inline constexpr const char* kBPAVersion = "v1alpha1";
inline constexpr const char* kBPAResource = "brimlinepodautoscalers";

std::expected<HorizontalPodAutoscaler, util::Error> HPAFromObject(const nlohmann::json& obj);
std::expected<BrimlinePodAutoscaler, util::Error> BPAFromObject(const nlohmann::json& obj);

}  // namespace kelvane::autoscalers
