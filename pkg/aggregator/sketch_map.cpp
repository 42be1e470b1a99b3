#include "pkg/aggregator/sketch_map.h"

#include <cmath>

namespace kelvane::aggregator {

bool sketchMap::insert(int64_t ts, ckey::ContextKey key, double value, double sampleRate) {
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
  auto end = buckets_.lower_bound(ts);
  for (auto it = buckets_.begin(); it != end; ++it) {
    for (auto& [key, agent] : it->second) {
      auto sketch = agent.Finish();
      fn(key, sketch ? std::make_shared<quantile::Sketch>(std::move(*sketch)) : nullptr, it->first);
    }
  }
  buckets_.erase(buckets_.begin(), end);
}

}  // namespace kelvane::aggregator
