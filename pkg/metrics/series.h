// What the aggregator flushes: series of points and series of
// distribution sketches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/metrics/metric_type.h"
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

// One flushed time series.
struct Serie {
  // Full metric name: the context name plus NameSuffix.
  std::string Name;
  std::vector<Point> Points;
  std::vector<std::string> Tags;
  std::string Host;
  std::string Device;
  APIMetricType MType = APIMetricType::Gauge;
  // Seconds covered by one point (10 for statsd series, 0 for checks).
  int64_t Interval = 0;
  // "System" for series of checks.
  std::string SourceTypeName;
  // The context the series belongs to; never serialised.
  ckey::ContextKey ContextKey = 0;
  // Suffix a histogram adds to the context name (".max"); never serialised.
  std::string NameSuffix;

  // The record as JSON text ("metric", "points", "tags", "host", "device"
  // and "source_type_name" when not empty, "type", "interval"); the empty
  // text when it cannot be encoded.
  std::string String() const;
};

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
