// The rare sampler: keeps a trace (within 5 per second, burst 50) when one
// of its top-level or measured spans is of a kind (env and service shard;
// service, name, resource, error, status code, error type) not seen in the
// last 2 minutes. Kinds of traces that a tracer already kept are recorded
// for 10 minutes.
//
//   RareSampler rare(clock, metrics);       // starts its 10 s report task
//   if (rare.Sample(chunk, env)) keep();    // the rare span gets "_zr.rare" = 1
//   rare.Stop();
//
// The shard tables are bounded: at most kMaxRareShards (env, service)
// tables, the least recently used one is dropped for a new one; each table
// folds its keys modulo 1000 once it passes 1000 entries.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>

#include "pkg/trace/sampler/metrics.h"
#include "pkg/trace/sampler/signature.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/mutex.h"

namespace kelvane::trace::sampler {

inline constexpr double kRareTPS = 5;
inline constexpr double kRareBurst = 50;
inline constexpr util::Duration kRareTTL = std::chrono::minutes(2);
inline constexpr util::Duration kPriorityTTL = std::chrono::minutes(10);
inline constexpr util::Duration kRareReportPeriod = std::chrono::seconds(10);
inline constexpr size_t kRareShardSize = 1000;
inline constexpr size_t kMaxRareShards = 1000;

// A token bucket: rate tokens a second, at most burst, full at start.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst, util::Time now) : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}
  bool Allow(util::Time now);

 private:
  const double rate_;
  const double burst_;
  util::Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  util::Time last_ GUARDED_BY(mu_);
};

class RareSampler {
 public:
  RareSampler(util::Clock& clock, MetricsClient* metrics);
  ~RareSampler();
  RareSampler(const RareSampler&) = delete;
  RareSampler& operator=(const RareSampler&) = delete;

  bool Sample(const pb::TraceChunk& chunk, std::string_view env);
  void Stop();

  // Sends the hits, misses and shrinks metrics (hits and misses reset).
  void Report();
  int64_t Shrinks() const { return shrinks_.load(); }
  size_t Shards();

 private:
  class SeenSpans;
  bool HandleTrace(util::Time now, std::string_view env, const pb::TraceChunk& chunk);
  void HandlePriorityTrace(util::Time now, std::string_view env, const pb::TraceChunk& chunk);
  bool SampleSpan(util::Time now, std::string_view env, pb::Span& span);
  void AddSpan(util::Time expiry, std::string_view env, const pb::Span& span);
  std::shared_ptr<SeenSpans> LoadSeenSpans(std::string_view env, const pb::Span& span, util::Time now);

  util::Clock& clock_;
  MetricsClient* const metrics_;
  std::atomic<int64_t> hits_{0};
  std::atomic<int64_t> misses_{0};
  std::atomic<int64_t> shrinks_{0};
  TokenBucket limiter_;
  util::SharedMutex mu_;
  std::unordered_map<Signature, std::shared_ptr<SeenSpans>> seen_ GUARDED_BY(mu_);
  util::Chan<util::Signal> exit_;
  std::thread reporter_;
};

}  // namespace kelvane::trace::sampler
