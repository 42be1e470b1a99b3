// Raw metric values that checks submit with their topology.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/util/error.h"

namespace kelvane::telemetry {

// The metadata object of the intake form; empty fields are left out.
struct RawMetricsMetaData {
  std::string Hostname;
  std::vector<std::string> Tags;
  std::string Type;
};

// The intake form: [name, timestamp, value, metadata].
struct IntakeMetric {
  std::string Name;
  int64_t Timestamp = 0;
  double Value = 0;
  RawMetricsMetaData Meta;

  // The JSON array of the four values, or an error when a value is not a
  // finite number.
  [[nodiscard]] std::expected<std::string, util::Error> MarshalJSON() const;
};

// One raw metric value; every JSON key is left out when its field is empty
// or zero.
struct RawMetrics {
  std::string Name;       // "name"
  int64_t Timestamp = 0;  // "timestamp", seconds since the Unix epoch
  std::string HostName;   // "host_name"
  double Value = 0;       // "value"
  std::vector<std::string> Tags;  // "tags"

  // Name, timestamp, value and metadata of type "raw".
  IntakeMetric ConvertToIntakeMetric() const;
  // The intake form passed once through JSON and back: an array whose
  // timestamp is a float and whose metadata holds only its non-empty keys;
  // an empty array when it cannot be encoded.
  nlohmann::json IntakeMetricJSON() const;
  // The record as a JSON object. When it cannot be encoded, the error is
  // written on a line of standard output and the result is
  // {"error": "<error text>"}.
  std::string JSONString() const;
};

// A check's raw metrics, as the transactional batcher collects them.
struct Metrics {
  std::vector<RawMetrics> Values;
};

}  // namespace kelvane::telemetry
