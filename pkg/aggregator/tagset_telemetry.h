// Counts of flushed series and sketch series with more tags than each of
// a few thresholds, as running totals (published as "MetricTags") and as
// telemetry counters of the subsystem "aggregator"
// ("series_tags_above_%d", "distributions_tags_above_%d").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/series.h"

namespace kelvane::aggregator {

class tagsetTelemetry {
 public:
  // The published view: "Series" and "Sketches", each from "Above%d" to
  // the running count.
  using View = std::map<std::string, std::map<std::string, uint64_t>>;

  // Creates the telemetry counters of each threshold; the aggregator makes
  // one instance per process (a second one counts without telemetry).
  explicit tagsetTelemetry(std::vector<uint64_t> thresholds);
  ~tagsetTelemetry();

  void updateHugeSeriesTelemetry(const metrics::Series& series);
  void updateHugeSketchesTelemetry(const metrics::SketchSeriesList& sketches);
  View exp() const;

  size_t size() const { return sizeThresholds_.size(); }

 private:
  struct Instruments;
  void update(const std::vector<size_t>& tagCounts, std::unique_ptr<std::atomic<uint64_t>[]>& counts, bool series);

  std::vector<uint64_t> sizeThresholds_;
  std::unique_ptr<std::atomic<uint64_t>[]> hugeSeriesCount_;
  std::unique_ptr<std::atomic<uint64_t>[]> hugeSketchesCount_;
  std::unique_ptr<Instruments> tlm_;
};

std::unique_ptr<tagsetTelemetry> newTagsetTelemetry(std::vector<uint64_t> thresholds);

}  // namespace kelvane::aggregator
