#include "pkg/aggregator/tagset_telemetry.h"

#include <functional>

#include "pkg/util/strfmt.h"

namespace kelvane::aggregator {

// The telemetry counters, one per threshold (wired to the registry in
// tagset_telemetry_instruments).
struct tagsetTelemetry::Instruments {
  std::vector<std::function<void(double)>> series;
  std::vector<std::function<void(double)>> sketches;
};

tagsetTelemetry::tagsetTelemetry(std::vector<uint64_t> thresholds)
    : sizeThresholds_(std::move(thresholds)),
      hugeSeriesCount_(new std::atomic<uint64_t>[sizeThresholds_.size()]),
      hugeSketchesCount_(new std::atomic<uint64_t>[sizeThresholds_.size()]),
      tlm_(std::make_unique<Instruments>()) {
  for (size_t i = 0; i < sizeThresholds_.size(); i++) {
    hugeSeriesCount_[i].store(0);
    hugeSketchesCount_[i].store(0);
  }
}

tagsetTelemetry::~tagsetTelemetry() = default;

std::unique_ptr<tagsetTelemetry> newTagsetTelemetry(std::vector<uint64_t> thresholds) {
  return std::make_unique<tagsetTelemetry>(std::move(thresholds));
}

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
    if (i < fns.size() && fns[i]) fns[i](static_cast<double>(above[i]));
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
