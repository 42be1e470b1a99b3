/*
 * Counts how many series and sketches have more tags than each of a list of thresholds. Both
 * update methods reduce their input to a list of tag counts and pass it to update, which adds to
 * the atomic totals and to the telemetry counters. exp reads the atomic totals back.
 */
#include "pkg/aggregator/tagset_telemetry.h"

#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::aggregator {

namespace {

// If the counter cannot be made, the error is logged and a no-op counter takes its place, so
// update can call Add without checking.
std::shared_ptr<telemetry::Counter> CounterOrNoOp(const std::string& name, const std::string& help) {
  auto made = telemetry::NewCounter("aggregator", name, {}, help);
  if (made) return *made;
  log::Debugf("tag-count telemetry: %s", made.error());
  return telemetry::NoOpCounter();
}

}  // namespace

// The telemetry counters, one per threshold.
struct tagsetTelemetry::Instruments {
  std::vector<std::shared_ptr<telemetry::Counter>> series;
  std::vector<std::shared_ptr<telemetry::Counter>> sketches;
};

tagsetTelemetry::tagsetTelemetry(std::vector<uint64_t> thresholds)
    : sizeThresholds_(std::move(thresholds)),
      hugeSeriesCount_(new std::atomic<uint64_t>[sizeThresholds_.size()]),
      hugeSketchesCount_(new std::atomic<uint64_t>[sizeThresholds_.size()]),
      tlm_(std::make_unique<Instruments>()) {
  for (size_t i = 0; i < sizeThresholds_.size(); i++) {
    hugeSeriesCount_[i].store(0);
    hugeSketchesCount_[i].store(0);
    uint64_t n = sizeThresholds_[i];
    tlm_->series.push_back(
        CounterOrNoOp(util::Sprintf("series_tags_above_%d", n), util::Sprintf("Count of timeseries with over %d tags", n)));
    tlm_->sketches.push_back(CounterOrNoOp(util::Sprintf("distributions_tags_above_%d", n),
                                           util::Sprintf("Count of distributions with over %d tags", n)));
  }
}

// Defined here, where Instruments is a complete type, as the unique_ptr to it needs for deletion.
tagsetTelemetry::~tagsetTelemetry() = default;

std::unique_ptr<tagsetTelemetry> newTagsetTelemetry(std::vector<uint64_t> thresholds) {
  return std::make_unique<tagsetTelemetry>(std::move(thresholds));
}

// With thresholds 100 and 1000 and tag counts 50, 150 and 1500, above becomes 2 and 1. A count
// equal to a threshold is not above it. Summing locally first means at most one atomic addition
// per threshold.
void tagsetTelemetry::update(const std::vector<size_t>& tagCounts, std::unique_ptr<std::atomic<uint64_t>[]>& counts,
                             bool series) {
  std::vector<uint64_t> above(sizeThresholds_.size(), 0);
  bool any = false;
  for (size_t n : tagCounts) {
    for (size_t i = 0; i < sizeThresholds_.size(); i++) {
      if (n > sizeThresholds_[i]) {
        above[i]++;
        any = true;
      }
    }
  }
  if (!any) return;
  const auto& fns = series ? tlm_->series : tlm_->sketches;
  for (size_t i = 0; i < sizeThresholds_.size(); i++) {
    if (above[i] == 0) continue;
    counts[i].fetch_add(above[i], std::memory_order_relaxed);
    fns[i]->Add(static_cast<double>(above[i]));
  }
}

void tagsetTelemetry::updateHugeSeriesTelemetry(const metrics::Series& series) {
  std::vector<size_t> counts;
  counts.reserve(series.size());
  for (const auto& s : series) counts.push_back(s.Tags.size());
  update(counts, hugeSeriesCount_, true);
}

void tagsetTelemetry::updateHugeSketchesTelemetry(const metrics::SketchSeriesList& sketches) {
  std::vector<size_t> counts;
  counts.reserve(sketches.size());
  for (const auto& s : sketches) counts.push_back(s.Tags.size());
  update(counts, hugeSketchesCount_, false);
}

// Each total is loaded on its own, so a concurrent update may show in some values and not yet in
// others. A threshold of 100 appears under the key Above100.
tagsetTelemetry::View tagsetTelemetry::exp() const {
  View v;
  auto& series = v["Series"];
  auto& sketches = v["Sketches"];
  for (size_t i = 0; i < sizeThresholds_.size(); i++) {
    std::string key = util::Sprintf("Above%d", sizeThresholds_[i]);
    series[key] = hugeSeriesCount_[i].load(std::memory_order_relaxed);
    sketches[key] = hugeSketchesCount_[i].load(std::memory_order_relaxed);
  }
  return v;
}

}  // namespace kelvane::aggregator
