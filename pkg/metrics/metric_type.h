// The kinds of submitted samples and of flushed series, with their texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::metrics {

// The kind of a submitted sample.
enum class MetricType : int {
  Gauge = 0,
  Rate = 1,
  Count = 2,
  MonotonicCount = 3,
  Counter = 4,
  Histogram = 5,
  Historate = 6,
  Set = 7,
  Distribution = 8,
};

// "Gauge", "Rate", ... ; the empty text for any other value.
std::string_view String(MetricType t);

// The kind of a flushed series.
enum class APIMetricType : int {
  Gauge = 0,
  Rate = 1,
  Count = 2,
};

// "Gauge", "Rate", "Count"; the empty text for any other value.
std::string_view String(APIMetricType t);
// "gauge", "rate" or "count"; any other value fails with
// "Can't marshal unknown metric type %d".
[[nodiscard]] std::expected<std::string, util::Error> MarshalText(APIMetricType t);
// "gauge", "rate" and "count" set the type; any other text (upper-case or
// empty included) leaves it unchanged and is no error.
util::Error UnmarshalText(APIMetricType& t, std::string_view text);

}  // namespace kelvane::metrics
