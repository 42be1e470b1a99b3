/*
 * Regroups client-computed stats by time and forwards them to out_. Run takes payloads from in_
 * and passes them to Add, which splits them into client buckets and gives each to the Bucket of
 * its grid time. What that returns is sent at once; the rest leaves on a timed flush or at stop.
 * buckets_ and oldestTs_ have no lock, so only the task may touch them while it runs.
 */
#include "pkg/trace/stats/client_stats.h"

#include "pkg/util/select.h"
#include "pkg/util/thread.h"

namespace kelvane::trace::stats {

namespace {

int64_t UnixSeconds(util::Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Counts zeroed, sketches and the rest kept.
pb::ClientStatsPayload TrimCounts(pb::ClientStatsPayload p) {
  p.AgentAggregation = "distributions";
  for (auto& b : p.Stats) {
    for (auto& g : b.Stats) {
      g.Hits = 0;
      g.Errors = 0;
      g.Duration = 0;
    }
  }
  return p;
}

}  // namespace

util::Time AlignAggTs(util::Time t) {
  const int64_t s = UnixSeconds(t);
  // Adding 2 keeps the remainder non-negative for times before 1970. Seconds 12 and 13 both give
  // 13, and 14 gives 15.
  const int64_t even = s - (((s % 2) + 2) % 2);
  return util::Time(std::chrono::seconds(even + 1));
}

ClientStatsAggregator::ClientStatsAggregator(const StatsConfig& cfg, util::Chan<pb::StatsPayload>* out,
                                             util::Clock& clock)
    : agentEnv_(cfg.DefaultEnv),
      agentHostname_(cfg.Hostname),
      agentVersion_(cfg.AgentVersion),
      out_(out),
      clock_(clock),
      oldestTs_(AlignAggTs(clock.Now() - kClientLookBack)) {
  buckets_.reserve(20);
}

ClientStatsAggregator::~ClientStatsAggregator() {
  if (thread_.joinable()) Stop();
}

// Late data joins the oldest open point instead of one already flushed, and future data joins the
// current one. With oldestTs_ 83 and now 100, a start of 60 goes to 83 and 105 to 101, both
// shifted; 90 goes to 91, not shifted.
std::pair<util::Time, bool> ClientStatsAggregator::GetAggregationBucketTime(util::Time now, util::Time bs) const {
  if (bs < oldestTs_) return {oldestTs_, true};
  if (bs > now) return {AlignAggTs(now), true};
  return {AlignAggTs(bs), false};
}

void ClientStatsAggregator::Add(util::Time now, pb::ClientStatsPayload p) {
  std::vector<pb::ClientStatsBucket> cbs = std::move(p.Stats);
  // A moved-from vector has no guaranteed content; once cleared, p serves below as the common
  // fields copied for each bucket.
  p.Stats.clear();
  for (auto& cb : cbs) {
    const util::Time bs{std::chrono::nanoseconds(static_cast<int64_t>(cb.Start))};
    auto [ts, shifted] = GetAggregationBucketTime(now, bs);
    if (shifted) {
      cb.AgentTimeShift = (ts - bs).count();
      cb.Start = static_cast<uint64_t>(ts.time_since_epoch().count());
    }
    auto [it, fresh] = buckets_.try_emplace(UnixSeconds(ts));
    if (fresh) it->second.ts = ts;
    pb::ClientStatsPayload one = p;
    one.Stats.push_back(std::move(cb));
    Send(it->second.Add(std::move(one)));
  }
}

std::vector<pb::ClientStatsPayload> ClientStatsAggregator::Bucket::Add(pb::ClientStatsPayload p) {
  // The first payload is held back, since it may stay alone. The second releases both: hits of 3
  // and 4 go out as two payloads with 0 hits, and Flush later sends 7 if their keys match.
  ++n;
  if (n == 1) {
    first = std::move(p);
    return {};
  }
  std::vector<pb::ClientStatsPayload> out;
  if (n == 2) {
    pb::ClientStatsPayload f = std::move(*first);
    first.reset();
    AggregateCounts(f);
    out.push_back(TrimCounts(std::move(f)));
  }
  // The counts must be added up before TrimCounts zeroes them.
  AggregateCounts(p);
  out.push_back(TrimCounts(std::move(p)));
  return out;
}

void ClientStatsAggregator::Bucket::AggregateCounts(const pb::ClientStatsPayload& p) {
  auto& byBucket = agg[PayloadAggregationKey{p.Env, p.Hostname, p.Version, p.ContainerID}];
  for (const auto& cb : p.Stats) {
    for (const auto& g : cb.Stats) {
      auto& c = byBucket[BucketsAggregationKey{g.Service, g.Name, g.Resource, g.Type, g.HTTPStatusCode, g.Synthetics}];
      c.hits += g.Hits;
      c.errors += g.Errors;
      c.duration += g.Duration;
    }
  }
}

std::vector<pb::ClientStatsPayload> ClientStatsAggregator::Bucket::Flush() {
  // A lone payload was never added to agg, so it leaves with its own counts. Its content is given
  // up here, so the bucket must be dropped after a flush, as both callers do.
  if (n == 1) return {std::move(*first)};
  std::vector<pb::ClientStatsPayload> out;
  for (const auto& [pk, groups] : agg) {
    pb::ClientStatsPayload p;
    p.Hostname = pk.Hostname;
    p.Env = pk.Env;
    p.Version = pk.Version;
    p.AgentAggregation = "counts";
    pb::ClientStatsBucket b;
    b.Start = static_cast<uint64_t>(ts.time_since_epoch().count());
    b.Duration = kClientAggregatedDuration;
    for (const auto& [bk, c] : groups) {
      pb::ClientGroupedStats g;
      g.Service = bk.Service;
      g.Name = bk.Name;
      g.Resource = bk.Resource;
      g.HTTPStatusCode = bk.StatusCode;
      g.Type = bk.Type;
      g.Synthetics = bk.Synthetics;
      g.Hits = c.hits;
      g.Errors = c.errors;
      g.Duration = c.duration;
      b.Stats.push_back(std::move(g));
    }
    p.Stats.push_back(std::move(b));
    out.push_back(std::move(p));
  }
  return out;
}

void ClientStatsAggregator::Send(std::vector<pb::ClientStatsPayload> list) {
  if (list.empty()) return;
  pb::StatsPayload p;
  p.Stats = std::move(list);
  p.AgentEnv = agentEnv_;
  p.AgentHostname = agentHostname_;
  p.AgentVersion = agentVersion_;
  p.ClientComputed = true;
  (void)out_->Send(std::move(p));  // false only once the queue is closed
}

void ClientStatsAggregator::FlushOnTime(util::Time now) {
  const util::Time flushTs = AlignAggTs(now - kClientLookBack);
  // Stepping from one odd second to the next meets the same keys that Add uses, and flushTs itself
  // stays open. At now = 102 flushTs is 85, so with oldestTs_ 83 only point 83 is flushed.
  for (util::Time t = oldestTs_; t < flushTs; t += kClientBucketStep) {
    auto it = buckets_.find(UnixSeconds(t));
    if (it == buckets_.end()) continue;
    Send(it->second.Flush());
    buckets_.erase(it);
  }
  // From here on, Add moves anything earlier to this point.
  oldestTs_ = flushTs;
}

void ClientStatsAggregator::FlushAll() {
  for (auto& [ts, b] : buckets_) Send(b.Flush());
  buckets_.clear();
}

void ClientStatsAggregator::Start() {
  util::Ticker tick = clock_.NewTicker(std::chrono::seconds(1));
  auto ticker = std::make_shared<util::Ticker>(std::move(tick));
  thread_ = util::StartThread("client-stats", [this, ticker] { Run(std::move(*ticker)); });
}

void ClientStatsAggregator::Run(util::Ticker tick) {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(&in_,
              [&](std::optional<pb::ClientStatsPayload> p) {
                if (p) Add(clock_.Now(), std::move(*p));
              })
        .Recv(&tick.C(), [&](std::optional<util::Time> t) { FlushOnTime(t.value_or(clock_.Now())); })
        .Recv(&exit_, [&] { done = true; })
        .Wait();
  }
  // Payloads queued before the stop are placed, then everything goes out.
  while (auto p = in_.TryRecv()) Add(clock_.Now(), std::move(*p));
  FlushAll();
}

void ClientStatsAggregator::Stop() {
  // The task drains in_ and sends its last payloads before the join returns, so out_ must stay
  // open and be read until then. in_ is closed last, so the running loop doesn't see a closed
  // input.
  exit_.Close();
  if (thread_.joinable()) thread_.join();
  in_.Close();
}

}  // namespace kelvane::trace::stats
