// Per-metric debug statistics of the statsd intake: while switched on,
// how often each metric context (name and tag set) was seen and when it
// was last seen, plus a per-second count that warns about bursts.
//
//   zsdServerDebug debug;                     // off
//   debug.EnableMetricsStats();               // starts the burst loop
//   if (debug.Enabled()) debug.storeMetricStats(sample);
//   auto json = debug.GetJSONDebugStats();    // {"<key>": {"name":..., ...}}
//   auto table = FormatDebugStats(*json);
//
// The statistics hold at most maxContexts contexts: once full, samples of
// contexts already present are still counted, new contexts are not
// recorded (they are counted in DroppedContexts and a warning is logged
// once per switch-on).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/aggregator/ckey/ckey.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/tagset/tagset.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::zepstatsd {

struct metricStat {
  std::string Name;
  uint64_t Count = 0;
  util::Time LastSeen{};
  // The context's tags joined by single blanks.
  std::string Tags;
};

// The five per-second counts of the burst rule, in ring order.
using metricsCounts = std::array<uint64_t, 5>;

// True when the count at `bucketIdx` is above the sum of the other four.
bool hasSpike(const metricsCounts& counts, size_t bucketIdx);

class zsdServerDebug {
 public:
  static constexpr size_t kDefaultMaxContexts = 100000;

  explicit zsdServerDebug(util::Clock& clock = util::RealClock(), size_t maxContexts = kDefaultMaxContexts);
  ~zsdServerDebug();
  zsdServerDebug(const zsdServerDebug&) = delete;
  zsdServerDebug& operator=(const zsdServerDebug&) = delete;

  // Switch on (starting the burst loop); idempotent.
  void EnableMetricsStats() EXCLUDES(mu_);
  // Switch off (stopping and joining the loop); idempotent. Logs at info
  // level "Disabling ZepStatsD debug metrics stats." in both cases. The
  // statistics gathered so far are kept.
  void DisableMetricsStats() EXCLUDES(mu_);
  // The switch, read without the lock (one atomic load).
  bool Enabled() const { return Enabled_.load(std::memory_order_acquire) == 1; }

  // Records one sample; nothing when switched off meanwhile.
  void storeMetricStats(const metrics::MetricSample& sample) EXCLUDES(mu_);

  // The statistics as a JSON object keyed by the decimal context key.
  [[nodiscard]] std::expected<std::string, util::Error> GetJSONDebugStats() const EXCLUDES(mu_);

  // For tests and the status: a copy of the statistics, the burst ring and
  // its current index, and how many new contexts were refused.
  std::map<ckey::ContextKey, metricStat> Stats() const EXCLUDES(mu_);
  metricsCounts Counts(size_t* bucketIdx = nullptr) const EXCLUDES(mu_);
  uint64_t DroppedContexts() const EXCLUDES(mu_);

 private:
  void loop(util::Chan<int>* closeChan);
  void tick(util::Time now) EXCLUDES(mu_);

  util::Clock& clock_;
  const size_t maxContexts_;

  mutable util::Mutex mu_;
  std::atomic<uint64_t> Enabled_{0};
  std::map<ckey::ContextKey, metricStat> Stats_ GUARDED_BY(mu_);
  ckey::KeyGenerator keyGen_ GUARDED_BY(mu_);
  std::unique_ptr<tagset::HashingTagsAccumulator> debugTagsAccumulator_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool warnedFull_ GUARDED_BY(mu_) = false;

  // metricsCountBuckets.
  metricsCounts counts_ GUARDED_BY(mu_){};
  size_t bucketIdx_ GUARDED_BY(mu_) = 0;
  util::Time currentSec_ GUARDED_BY(mu_){};

  // The loop and its stop signal (closed to stop it; a new one per
  // switch-on).
  std::thread loop_ GUARDED_BY(mu_);
  std::unique_ptr<util::Chan<int>> closeChan_ GUARDED_BY(mu_);
};

// The text table of the JSON made by GetJSONDebugStats: one line per
// context, highest count first. A decoding error is returned unchanged.
[[nodiscard]] std::expected<std::string, util::Error> FormatDebugStats(std::string_view json);

}  // namespace kelvane::zepstatsd
