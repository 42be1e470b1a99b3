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
// Attributes are allocator-aware: one copied or moved into a list takes the
// list's memory, so that a resource built in an arena holds nothing else,
// and a batch lets go of it with its arena, without destroying its records
// one by one.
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
  using allocator_type = std::pmr::polymorphic_allocator<>;
  enum class Kind : uint8_t { Empty, String, Bool, Int, Double, Array, Map, Bytes };
  Kind kind = Kind::Empty;
  Str str;  // String, Bytes
  bool b = false;
  int64_t i = 0;
  double d = 0;
  Vec<AnyValue> array;
  Vec<KeyValue> map;

  AnyValue() = default;
  AnyValue(const AnyValue&) = default;
  AnyValue(AnyValue&&) = default;
  AnyValue& operator=(const AnyValue&) = default;
  AnyValue& operator=(AnyValue&&) = default;
  // The constructors with an allocator are defined where KeyValue is complete.
  explicit AnyValue(const allocator_type& a);
  AnyValue(const AnyValue& o, const allocator_type& a);
  AnyValue(AnyValue&& o, const allocator_type& a);

  static AnyValue String(std::string_view s);
  static AnyValue Int(int64_t v);
  static AnyValue Double(double v);
  static AnyValue Bool(bool v);
};

struct KeyValue {
  using allocator_type = std::pmr::polymorphic_allocator<>;
  Str key;
  AnyValue value;

  KeyValue() = default;
  KeyValue(Str k, AnyValue v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(const KeyValue&) = default;
  KeyValue(KeyValue&&) = default;
  KeyValue& operator=(const KeyValue&) = default;
  KeyValue& operator=(KeyValue&&) = default;
  explicit KeyValue(const allocator_type& a) : key(a), value(a) {}
  KeyValue(const KeyValue& o, const allocator_type& a) : key(o.key, a), value(o.value, a) {}
  KeyValue(KeyValue&& o, const allocator_type& a) : key(std::move(o.key), a), value(std::move(o.value), a) {}
};

inline AnyValue::AnyValue(const allocator_type& a) : str(a), array(a), map(a) {}
inline AnyValue::AnyValue(const AnyValue& o, const allocator_type& a)
    : kind(o.kind), str(o.str, a), b(o.b), i(o.i), d(o.d), array(o.array, a), map(o.map, a) {}
inline AnyValue::AnyValue(AnyValue&& o, const allocator_type& a)
    : kind(o.kind),
      str(std::move(o.str), a),
      b(o.b),
      i(o.i),
      d(o.d),
      array(std::move(o.array), a),
      map(std::move(o.map), a) {}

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
    letGo();
    resources = std::move(o.resources);
    arenas = std::move(o.arenas);
    return *this;
  }
  Metrics& operator=(const Metrics& o) {
    Metrics copy(o);
    return *this = std::move(copy);
  }
  ~Metrics() { letGo(); }

  // Moves `o`'s resources and arenas to the end of this batch.
  void Append(Metrics&& o);
  size_t Points() const;

 private:
  // Empties `resources`: those built in one of `arenas` are left in it
  // whole (it frees their memory at once), the others destroyed.
  void letGo();
};

}  // namespace kelvane::otlp
