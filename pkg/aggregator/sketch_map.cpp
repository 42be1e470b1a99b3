/*
 * Collects values into one sketch builder per bucket time and context key, then drains the old
 * buckets in time order. The flush into series first groups points by key and then looks up each
 * context for its name, tags and host.
 */
#include "pkg/aggregator/sketch_map.h"

#include <cmath>
#include <vector>

#include "pkg/util/log/log.h"

namespace kelvane::aggregator {

bool sketchMap::insert(int64_t ts, ckey::ContextKey key, double value, double sampleRate) {
  // Checked before agent() is called, because that call creates the bucket and the builder if they
  // are missing.
  if (!std::isfinite(value)) return false;
  agent(ts, key).Insert(value, sampleRate);
  return true;
}

bool sketchMap::insertInterp(int64_t ts, ckey::ContextKey key, double lower, double upper, uint64_t count) {
  if (!std::isfinite(lower) || !std::isfinite(upper)) return false;
  agent(ts, key).InsertInterpolate(lower, upper, count);
  return true;
}

void sketchMap::flushBefore(int64_t ts, const FlushFn& fn) {
  // The bucket at ts itself stays: with buckets 10, 20 and 30 and ts 20, only 10 is flushed.
  auto end = buckets_.lower_bound(ts);
  for (auto it = buckets_.begin(); it != end; ++it) {
    for (auto& [key, agent] : it->second) {
      auto sketch = agent.Finish();
      fn(key, sketch ? std::make_shared<quantile::Sketch>(std::move(*sketch)) : nullptr, it->first);
    }
  }
  buckets_.erase(buckets_.begin(), end);
}

void sketchMap::flushSeriesBefore(int64_t ts, const ContextLookup& lookup, int64_t interval,
                                  metrics::SketchSeriesList& out) {
  std::vector<ckey::ContextKey> order;
  std::unordered_map<ckey::ContextKey, std::vector<metrics::SketchPoint>> points;
  flushBefore(ts, [&](ckey::ContextKey key, std::shared_ptr<quantile::Sketch> sketch, int64_t bucket) {
    if (!sketch) return;
    auto [it, inserted] = points.try_emplace(key);
    // The unordered map keeps no order, so first appearances are recorded here.
    if (inserted) order.push_back(key);
    it->second.push_back(metrics::SketchPoint{std::move(sketch), bucket});
  });
  for (auto key : order) {
    const Context* ctx = lookup(key);
    if (!ctx) {
      log::Errorf("Ignoring all metrics on context key '%v': inconsistent context resolver state: the context is "
                  "not tracked",
                  key);
      continue;
    }
    metrics::SketchSeries ss;
    ss.Name = ctx->Name();
    ss.Tags = ctx->Tags();
    ss.Host = ctx->Host();
    ss.Interval = interval;
    ss.Points = std::move(points[key]);
    ss.ContextKey = key;
    out.push_back(std::move(ss));
  }
}

}  // namespace kelvane::aggregator
