// OTLP metrics as the translator reads them: resources, their
// instrumentation scopes, metrics and data points, in plain records that
// need no protobuf library (the gRPC module converts the decoded requests
// into these).
//
// The records below a resource take their memory from a polymorphic
// resource: the gRPC module builds each export's records in one arena that
// the batch holds (`Metrics::arenas`) and frees at once, so that the
// thousands of small records of an export cost no heap calls of their own.
// Records built without an arena (tests, copies) live on the heap.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::otlp {

struct KeyValue;

using Str = std::pmr::string;
template <class T>
using Vec = std::pmr::vector<T>;

// One attribute value; `kind` says which member holds it.
struct AnyValue {
  enum class Kind : uint8_t { Empty, String, Bool, Int, Double, Array, Map, Bytes };
  Kind kind = Kind::Empty;
  Str str;  // String, Bytes
  bool b = false;
  int64_t i = 0;
  double d = 0;
  Vec<AnyValue> array;
  Vec<KeyValue> map;

  static AnyValue String(std::string_view s);
  static AnyValue Int(int64_t v);
  static AnyValue Double(double v);
  static AnyValue Bool(bool v);
};

struct KeyValue {
  Str key;
  AnyValue value;
};

using Attributes = Vec<KeyValue>;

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
  Vec<uint64_t> bucketCounts;
  Vec<double> explicitBounds;
};

struct SummaryPoint {
  Attributes attributes;
  uint64_t start = 0;
  uint64_t time = 0;
  uint64_t count = 0;
  double sum = 0;
  Vec<std::pair<double, double>> quantiles;  // quantile, value
};

enum class Temporality : int32_t { Unspecified = 0, Delta = 1, Cumulative = 2 };

struct Metric {
  enum class Type : uint8_t { None, Gauge, Sum, Histogram, ExponentialHistogram, Summary };
  Str name;
  Type type = Type::None;
  int32_t temporality = 0;
  bool monotonic = false;
  Vec<NumberPoint> numbers;
  Vec<HistogramPoint> histograms;
  Vec<SummaryPoint> summaries;

  // The number of data points.
  size_t Points() const;
};

struct Scope {
  Str name;
  Str version;
};

struct ScopeMetrics {
  Scope scope;
  Vec<Metric> metrics;
};

struct ResourceMetrics {
  Attributes resource;
  Vec<ScopeMetrics> scopes;
};

using Arena = std::shared_ptr<std::pmr::memory_resource>;

struct Metrics {
  // What the records of `resources` take their memory from: released
  // after them (a batch that takes over another's resources takes over its
  // arenas too).
  std::vector<Arena> arenas;
  std::vector<ResourceMetrics> resources;

  Metrics() = default;
  Metrics(Metrics&&) = default;
  Metrics(const Metrics& o) : resources(o.resources) {}  // copies live on the heap
  Metrics& operator=(Metrics&& o) noexcept {
    if (this == &o) return *this;
    resources.clear();
    resources = std::move(o.resources);
    arenas = std::move(o.arenas);
    return *this;
  }
  Metrics& operator=(const Metrics& o) {
    Metrics copy(o);
    return *this = std::move(copy);
  }
  ~Metrics() { resources.clear(); }

  // Moves `o`'s resources and arenas to the end of this batch.
  void Append(Metrics&& o);
  size_t Points() const;
};

}  // namespace kelvane::otlp
