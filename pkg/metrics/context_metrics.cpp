/*
 * Folds samples into one sampler per context key and turns the samplers into series at flush,
 * leaving them in the table. CheckMetrics adds a table of deadlines beside it: Expire sets a
 * deadline for a stateful sampler, a new sample erases it, and RemoveExpired deletes sampler and
 * deadline together. A key with a deadline therefore has a sampler too. The accumulator reads both
 * tables to fill the gauges.
 */
#include "pkg/metrics/context_metrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pkg/metrics/check_metrics_telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::metrics {

void AddSampleTelemetry::Inc(bool stateful) { CheckMetricsTlm().Created(stateful); }

// ---- ContextMetrics -------------------------------------------------------------

util::Error ContextMetrics::AddSample(ckey::ContextKey key, const MetricSample& sample, double timestamp,
                                      int64_t interval, AddSampleTelemetry* telemetry) {
  // Tested before the lookup, so that a refused value does not reach an existing sampler either.
  if (!std::isfinite(sample.Value)) {
    return util::Errorf("sample with value '%v'", sample.Value);
  }
  // The sample's type matters only when the key is new; later samples go to the sampler already
  // there.
  SamplerSlot* found = metrics_.find(key);
  if (!found) {
    SamplerSlot sampler = SamplerSlot::Make(sample.Mtype, interval, gaugesInPlace_);
    if (!sampler) {
      std::string_view name = String(sample.Mtype);
      // A type without a name is reported by its number, such as "42".
      std::string type = name.empty() ? util::Sprintf("%d", static_cast<int>(sample.Mtype)) : std::string(name);
      return log::Errorf("unknown sample metric type: %v", type);
    }
    // Must come before the next line, which moves the sampler into the table.
    if (telemetry) telemetry->Inc(sampler.isStateful());
    found = &metrics_.findOrInsert(key, [&] { return std::move(sampler); });
  }
  found->addSample(sample, timestamp);
  return {};
}

ContextMetricsFlush ContextMetrics::Flush(double timestamp) {
  ContextMetricsFlush out;
  FlushInto(timestamp, out.series, out.errors);
  return out;
}

void ContextMetrics::FlushInto(double timestamp, std::vector<Serie>& series,
                               std::map<ckey::ContextKey, util::Error>& errors) {
  // One series per sampler, more for histograms; the room grows as
  // push_back grows it, so that appending flush after flush stays linear.
  const size_t needed = series.size() + metrics_.size();
  // With 90 series in a capacity of 100 and 20 samplers, 110 are needed and 200 reserved.
  if (needed > series.capacity()) series.reserve(std::max(needed, 2 * series.capacity()));
  // A sampler on the heap lies apart: asked for a few slots ahead.
  constexpr size_t kAhead = 8;
  const auto ahead = [](const SamplerSlot& sampler) { sampler.prefetch(); };
  metrics_.forEachAhead(kAhead, ahead, [&](ckey::ContextKey key, SamplerSlot& sampler) {
    const size_t first = series.size();
    if (util::Error err = sampler.flushInto(timestamp, series)) {
      // Drops whatever this sampler appended before it failed, keeping the series of the others.
      series.resize(first);
      // NoSerieError only means nothing to report. An error already held for the key stays, as
      // emplace does not overwrite.
      if (!IsNoSerieError(err)) errors.emplace(key, err);
      return;
    }
    // flushInto is not given the key, so its series get it here.
    for (size_t i = first; i < series.size(); ++i) series[i].ContextKey = key;
  });
}

Metric* ContextMetrics::Find(ckey::ContextKey key) const {
  const SamplerSlot* m = metrics_.find(key);
  return m ? m->heap() : nullptr;
}

// ---- CheckMetrics ------------------------------------------------------------------

util::Error CheckMetrics::AddSample(ckey::ContextKey key, const MetricSample& sample, double timestamp,
                                    int64_t interval, AddSampleTelemetry* telemetry) {
  // Without this, RemoveExpired could delete a sampler that has just been fed again, and its state
  // with it.
  deadlines_.erase(key);
  return metrics_.AddSample(key, sample, timestamp, interval, telemetry);
}

void CheckMetrics::Expire(std::span<const ckey::ContextKey> keys, double timestamp) {
  if (!expireMetrics_) return;
  int64_t stateful = 0;
  int64_t stateless = 0;
  for (auto key : keys) {
    const SamplerSlot* m = metrics_.Slot(key);
    if (!m) continue;
    if (m->isStateful()) {
      // Expiring a waiting key again replaces its deadline.
      deadlines_[key] = timestamp + statefulTimeout_;
      stateful++;
    } else {
      metrics_.Erase(key);
      stateless++;
    }
  }
  CheckMetricsTlm().Expired(stateful, stateless);
}

void CheckMetrics::RemoveExpired(double timestamp) {
  int64_t removed = 0;
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second < timestamp) {
      // Erased first, while the iterator still gives the key.
      metrics_.Erase(it->first);
      it = deadlines_.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  CheckMetricsTlm().RemovedStateful(removed);
}

// ---- CheckMetricsTelemetryAccumulator ----------------------------------------------

void CheckMetricsTelemetryAccumulator::VisitCheckMetrics(const CheckMetrics& cm) {
  const auto& deadlines = cm.deadlines();
  cm.metrics().ForEach([&](ckey::ContextKey key, const SamplerSlot& sampler) {
    bool waiting = deadlines.contains(key);
    if (sampler.isStateful()) {
      stateful_++;
      if (waiting) statefulWaiting_++;
    } else {
      stateless_++;
      if (waiting) statelessWaiting_++;
    }
  });
}

// The counts are not reset here, so each round of visits needs a new accumulator.
void CheckMetricsTelemetryAccumulator::Flush() {
  CheckMetricsTlm().SetGauges(stateful_, statefulWaiting_, stateless_, statelessWaiting_);
}

}  // namespace kelvane::metrics
