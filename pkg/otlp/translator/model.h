// OTLP metrics as the translator reads them: resources, their
// instrumentation scopes, metrics and data points, in plain records that
// need no protobuf library (the gRPC module converts the decoded requests
// into these).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::otlp {

struct KeyValue;

// One attribute value; `kind` says which member holds it.
struct AnyValue {
  enum class Kind : uint8_t { Empty, String, Bool, Int, Double, Array, Map, Bytes };
  Kind kind = Kind::Empty;
  std::string str;  // String, Bytes
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::vector<AnyValue> array;
  std::vector<KeyValue> map;

  static AnyValue String(std::string s);
  static AnyValue Int(int64_t v);
  static AnyValue Double(double v);
  static AnyValue Bool(bool v);
};

struct KeyValue {
  std::string key;
  AnyValue value;
};

using Attributes = std::vector<KeyValue>;

// The attribute `key`, or nullptr.
const AnyValue* Find(const Attributes& attrs, std::string_view key);

struct NumberPoint {
  Attributes attributes;
  uint64_t start = 0;
  uint64_t time = 0;
  enum class Kind : uint8_t { None, Int, Double } kind = Kind::None;
  int64_t asInt = 0;
  double asDouble = 0;
};

struct HistogramPoint {
  Attributes attributes;
  uint64_t start = 0;
  uint64_t time = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<uint64_t> bucketCounts;
  std::vector<double> explicitBounds;
};

struct SummaryPoint {
  Attributes attributes;
  uint64_t start = 0;
  uint64_t time = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<std::pair<double, double>> quantiles;  // quantile, value
};

enum class Temporality : int32_t { Unspecified = 0, Delta = 1, Cumulative = 2 };

struct Metric {
  enum class Type : uint8_t { None, Gauge, Sum, Histogram, ExponentialHistogram, Summary };
  std::string name;
  Type type = Type::None;
  int32_t temporality = 0;
  bool monotonic = false;
  std::vector<NumberPoint> numbers;
  std::vector<HistogramPoint> histograms;
  std::vector<SummaryPoint> summaries;

  // The number of data points.
  size_t Points() const;
};

struct Scope {
  std::string name;
  std::string version;
};

struct ScopeMetrics {
  Scope scope;
  std::vector<Metric> metrics;
};

struct ResourceMetrics {
  Attributes resource;
  std::vector<ScopeMetrics> scopes;
};

struct Metrics {
  std::vector<ResourceMetrics> resources;
  size_t Points() const;
};

}  // namespace kelvane::otlp
