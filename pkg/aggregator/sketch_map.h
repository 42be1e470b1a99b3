// Distribution sketches by bucket timestamp and context key.
//
// Buckets are kept in time order, so flushed points of one context come out
// sorted by time. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/aggregator/context_resolver.h"
#include "pkg/metrics/series.h"
#include "pkg/quantile/agent.h"
#include "pkg/quantile/sketch.h"

namespace kelvane::aggregator {

class sketchMap {
 public:
  using FlushFn = std::function<void(ckey::ContextKey key, std::shared_ptr<quantile::Sketch> sketch, int64_t ts)>;

  // Adds a value to the sketch of (bucket, key); a value that is infinite
  // or not a number is refused (false).
  bool insert(int64_t ts, ckey::ContextKey key, double value, double sampleRate);
  // Spreads `count` values between the bounds; refused (false) when a
  // bound is infinite or not a number.
  bool insertInterp(int64_t ts, ckey::ContextKey key, double lower, double upper, uint64_t count);
  // Finishes and removes every bucket that started before `ts`, oldest
  // first. `fn` gets each key's sketch, or nullptr for an empty builder.
  void flushBefore(int64_t ts, const FlushFn& fn);

  // Flushes like flushBefore and appends one SketchSeries per context, in
  // the order contexts were first met, with `interval`. A context the
  // resolver no longer tracks is dropped with an error log.
  using ContextLookup = std::function<const Context*(ckey::ContextKey key)>;
  void flushSeriesBefore(int64_t ts, const ContextLookup& lookup, int64_t interval, metrics::SketchSeriesList& out);

  size_t len() const { return buckets_.size(); }

 private:
  quantile::Agent& agent(int64_t ts, ckey::ContextKey key) { return buckets_[ts][key]; }

  std::map<int64_t, std::unordered_map<ckey::ContextKey, quantile::Agent>> buckets_;
};

}  // namespace kelvane::aggregator
