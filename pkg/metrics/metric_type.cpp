/*
 * Maps metric kinds to their texts with plain switches and, for the flushed kinds, reads the
 * lower-case texts back. Nothing here holds state, and the String views point at literals, so they
 * stay valid for the whole run.
 */
#include "pkg/metrics/metric_type.h"

#include "pkg/util/strfmt.h"

namespace kelvane::metrics {

std::string_view String(MetricType t) {
  switch (t) {
    case MetricType::Gauge: return "Gauge";
    case MetricType::Rate: return "Rate";
    case MetricType::Count: return "Count";
    case MetricType::MonotonicCount: return "MonotonicCount";
    case MetricType::Counter: return "Counter";
    case MetricType::Histogram: return "Histogram";
    case MetricType::Historate: return "Historate";
    case MetricType::Set: return "Set";
    case MetricType::Distribution: return "Distribution";
  }
  // Reached just by a value outside the enumerators, such as a cast integer. With no default
  // label, compilers can warn when a new kind lacks a case.
  return "";
}

std::string_view String(APIMetricType t) {
  switch (t) {
    case APIMetricType::Gauge: return "Gauge";
    case APIMetricType::Rate: return "Rate";
    case APIMetricType::Count: return "Count";
  }
  return "";
}

std::expected<std::string, util::Error> MarshalText(APIMetricType t) {
  switch (t) {
    case APIMetricType::Gauge: return "gauge";
    case APIMetricType::Rate: return "rate";
    case APIMetricType::Count: return "count";
  }
  // static_cast<APIMetricType>(7) ends up here and gives "Can't marshal unknown metric type 7".
  return std::unexpected(util::Errorf("Can't marshal unknown metric type %d", static_cast<int>(t)));
}

util::Error UnmarshalText(APIMetricType& t, std::string_view text) {
  if (text == "gauge") {
    t = APIMetricType::Gauge;
  } else if (text == "rate") {
    t = APIMetricType::Rate;
  } else if (text == "count") {
    t = APIMetricType::Count;
  }
  return {};
}

}  // namespace kelvane::metrics
