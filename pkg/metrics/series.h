// What the aggregator flushes: series of points and series of
// distribution sketches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/metrics/metric_type.h"
#include "pkg/metrics/serie_texts.h"
#include "pkg/util/error.h"

namespace kelvane::quantile {
class Sketch;
}  // namespace kelvane::quantile

namespace kelvane::metrics {

struct Point {
  // Seconds since the Unix epoch.
  double Ts = 0;
  double Value = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The points of a series: a list like a vector's, that holds one point in
// place (nearly every series has one) and more on the heap.
class PointList {
 public:
  using value_type = Point;
  using size_type = size_t;
  using reference = Point&;
  using const_reference = const Point&;
  using iterator = Point*;
  using const_iterator = const Point*;

  PointList() = default;
  PointList(std::initializer_list<Point> points) { assign(points.begin(), points.end()); }
  PointList(const std::vector<Point>& points) { assign(points.data(), points.data() + points.size()); }  // NOLINT
  PointList(const PointList& o) { assign(o.begin(), o.end()); }
  PointList(PointList&& o) noexcept { take(o); }
  PointList& operator=(const PointList& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  PointList& operator=(PointList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  PointList& operator=(std::initializer_list<Point> points) {
    assign(points.begin(), points.end());
    return *this;
  }
  ~PointList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  Point* data() { return cap_ > 1 ? heap_ : &one_; }
  const Point* data() const { return cap_ > 1 ? heap_ : &one_; }
  Point* begin() { return data(); }
  Point* end() { return data() + size_; }
  const Point* begin() const { return data(); }
  const Point* end() const { return data() + size_; }
  Point& operator[](size_t i) { return data()[i]; }
  const Point& operator[](size_t i) const { return data()[i]; }
  Point& at(size_t i) { return data()[checked(i)]; }
  const Point& at(size_t i) const { return data()[checked(i)]; }
  Point& front() { return data()[0]; }
  const Point& front() const { return data()[0]; }
  Point& back() { return data()[size_ - 1]; }
  const Point& back() const { return data()[size_ - 1]; }

  void push_back(const Point& p) {
    if (size_ == cap_) grow(size_ + 1);
    data()[size_++] = p;
  }
  template <class... A>
  Point& emplace_back(A&&... a) {
    push_back(Point{std::forward<A>(a)...});
    return back();
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void clear() { size_ = 0; }

  // A copy as a plain list (for readers that want one; it copies).
  operator std::vector<Point>() const { return {begin(), end()}; }  // NOLINT: implicit by design

  friend bool operator==(const PointList& a, const PointList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const PointList& a, const std::vector<Point>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  size_t checked(size_t i) const {
    if (i >= size_) throw std::out_of_range("PointList::at");
    return i;
  }
  void assign(const Point* first, const Point* last) {
    const auto n = static_cast<size_t>(last - first);
    size_ = 0;
    reserve(n);
    std::copy(first, last, data());
    size_ = static_cast<uint32_t>(n);
  }
  void grow(size_t n) {
    const size_t cap = std::max<size_t>(n, size_t{cap_} * 2);
    auto* fresh = static_cast<Point*>(::operator new(cap * sizeof(Point)));
    std::copy(begin(), end(), fresh);
    release();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(cap);
  }
  void release() {
    if (cap_ > 1) ::operator delete(heap_);
    cap_ = 1;
  }
  // o's points, o left empty; this holds none on the heap.
  void take(PointList& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (o.cap_ > 1) {
      heap_ = o.heap_;
    } else {
      one_ = o.one_;
    }
    o.size_ = 0;
    o.cap_ = 1;
  }

  union {
    Point one_{};
    Point* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 1;  // above 1: the points are on the heap
};

// One flushed time series.
struct Serie {
  // Full metric name: the context name plus NameSuffix.
  SerieText Name;
  PointList Points;
  SerieTags Tags;
  SerieText Host;
  SerieLabel Device;
  APIMetricType MType = APIMetricType::Gauge;
  // Seconds covered by one point (10 for statsd series, 0 for checks).
  int64_t Interval = 0;
  // "System" for series of checks.
  SerieLabel SourceTypeName;
  // The context the series belongs to; never serialised.
  ckey::ContextKey ContextKey = 0;
  // Suffix a histogram adds to the context name (".max"); never serialised.
  SerieLabel NameSuffix;

  // The record as JSON text ("metric", "points", "tags", "host", "device"
  // and "source_type_name" when not empty, "type", "interval"); the empty
  // text when it cannot be encoded.
  std::string String() const;
};
// What a flush holds per context of a check: the texts and the points in
// place take 184 bytes (plain strings and lists: 232, and a copy of each
// text).
static_assert(sizeof(PointList) == 24);
static_assert(sizeof(Serie) == 184);

using Series = std::vector<Serie>;

// Lists of series whose room serves again: whoever is done with a large
// list (the serializer, once it sent it) gives it back, and the next list
// of about that size takes its room instead of a fresh large block (which
// the allocator has to find and the system to fault in, flush after flush).
// Keeps at most two lists, none with room for more than 8 MiB of series.
// Every list given back, large or small, ages the kept ones: a list two
// others were given back after, none taking it, is a burst's (a flood of
// statsd contexts that then expired) and is freed.
void RecycleSeries(Series&& list);
// An empty list with room for at least n series: a list given back, when
// one is that large, or a new one.
Series SeriesWithRoom(size_t n);

struct SketchPoint {
  std::shared_ptr<quantile::Sketch> Sketch;
  // Whole seconds.
  int64_t Ts = 0;
};

// One flushed distribution.
struct SketchSeries {
  std::string Name;
  std::vector<std::string> Tags;
  std::string Host;
  int64_t Interval = 0;
  std::vector<SketchPoint> Points;
  ckey::ContextKey ContextKey = 0;
};

using SketchSeriesList = std::vector<SketchSeries>;

// What a sampler returns from a flush when it has nothing to report; every
// flush drops it silently. Its text is "Not enough samples to generate
// points". Compare with util::Is or IsNoSerieError.
const util::Error& NoSerieError();
bool IsNoSerieError(const util::Error& err);

}  // namespace kelvane::metrics
