// The client stats aggregator: statistics that tracers computed themselves
// are placed on a grid of 2-second steps at odd Unix seconds, one client
// bucket at a time. A payload alone on its grid point passes unchanged;
// when several land on one point, each is sent at once with zeroed counts
// ("distributions", keeping its sketches) and the summed counts follow
// when the point is flushed ("counts"), 18 seconds after its window.
// Everything still open is flushed at stop.
//
//   ClientStatsAggregator agg(cfg, &out, clock);
//   agg.Start();
//   agg.In().Send(std::move(clientPayload));   // capacity 10; blocks while full
//   agg.Stop();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/trace/pb/stats.h"
#include "pkg/trace/stats/concentrator.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"

namespace kelvane::trace::stats {

inline constexpr util::Duration kClientBucketStep = std::chrono::seconds(2);
inline constexpr util::Duration kClientLookBack = std::chrono::seconds(18);
inline constexpr uint64_t kClientAggregatedDuration = 10'000'000'000ULL;

// t truncated to an even Unix second, plus 1 second.
util::Time AlignAggTs(util::Time t);

class ClientStatsAggregator {
 public:
  ClientStatsAggregator(const StatsConfig& cfg, util::Chan<pb::StatsPayload>* out, util::Clock& clock);
  ~ClientStatsAggregator();
  ClientStatsAggregator(const ClientStatsAggregator&) = delete;
  ClientStatsAggregator& operator=(const ClientStatsAggregator&) = delete;

  util::Chan<pb::ClientStatsPayload>& In() { return in_; }
  void Start();
  void Stop();

  // The task's steps, for tests that drive them directly (not while started).
  void Add(util::Time now, pb::ClientStatsPayload p);
  void FlushOnTime(util::Time now);
  void FlushAll();

 private:
  struct CountsKey {
    PayloadAggregationKey payload;
    BucketsAggregationKey bucket;
  };
  struct Counts {
    uint64_t hits = 0, errors = 0, duration = 0;
  };
  struct Bucket {
    util::Time ts;
    int n = 0;
    std::optional<pb::ClientStatsPayload> first;
    std::unordered_map<PayloadAggregationKey, std::unordered_map<BucketsAggregationKey, Counts, KeyHash>, KeyHash> agg;

    std::vector<pb::ClientStatsPayload> Add(pb::ClientStatsPayload p);
    void AggregateCounts(const pb::ClientStatsPayload& p);
    std::vector<pb::ClientStatsPayload> Flush();
  };

  std::pair<util::Time, bool> GetAggregationBucketTime(util::Time now, util::Time bs) const;
  void Send(std::vector<pb::ClientStatsPayload> list);
  void Run(util::Ticker tick);

  const std::string agentEnv_;
  const std::string agentHostname_;
  const std::string agentVersion_;
  util::Chan<pb::StatsPayload>* const out_;
  util::Clock& clock_;
  util::Chan<pb::ClientStatsPayload> in_{10};
  util::Chan<util::Signal> exit_;
  // Owned by the task (or the caller while not started).
  std::unordered_map<int64_t, Bucket> buckets_;
  util::Time oldestTs_;
  std::thread thread_;
};

}  // namespace kelvane::trace::stats
