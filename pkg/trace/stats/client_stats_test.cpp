/*
 * Checks how client-computed stats payloads are merged on a grid of two-second points. The tests
 * build payloads with a helper, hand them to an aggregator that runs on a fake clock, and drain
 * its output queue to see what was sent. Expected is that a payload alone on its grid point waits
 * and leaves unchanged, while colliding payloads leave at once as distributions and later as
 * summed counts. Except in the last test, the aggregator is driven by direct calls, so results
 * depend on the times passed in.
 */
#include "pkg/trace/stats/client_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelvane::trace::stats {
namespace client_stats_test {

constexpr int64_t kSec = 1'000'000'000;
// 2021-01-01T00:00:00Z: an even second.
const util::Time kT0{std::chrono::seconds(1609459200)};

// Builds one bucket with one group per start time, so an empty list gives a payload without
// buckets. Starts are taken as given, not aligned. Container and hits are the values tests vary to
// tell payloads apart and to check sums.
pb::ClientStatsPayload Payload(std::vector<int64_t> startsNs, std::string container = "c1", uint64_t hits = 10) {
  pb::ClientStatsPayload p;
  p.Env = "prod";
  p.Hostname = "h";
  p.Version = "1";
  p.ContainerID = std::move(container);
  p.AgentAggregation = "tracer";
  for (int64_t s : startsNs) {
    pb::ClientStatsBucket b;
    b.Start = static_cast<uint64_t>(s);
    b.Duration = 2 * kSec;
    pb::ClientGroupedStats g;
    g.Service = "web";
    g.Name = "op";
    g.Resource = "GET /";
    g.Hits = hits;
    g.Errors = 1;
    g.Duration = 100;
    g.TopLevelHits = 5;
    g.OkSummary = "sketch";
    b.Stats.push_back(g);
    p.Stats.push_back(std::move(b));
  }
  return p;
}

int64_t Ns(util::Time t) { return t.time_since_epoch().count(); }

// The aggregator holds a pointer to the queue and is given the clock, so both are declared before
// it and destroyed after it. The queue has room for 100 payloads because the tests add first and
// drain later on the same thread.
struct Fixture {
  util::FakeClock clock{kT0};
  util::Chan<pb::StatsPayload> out{100};
  ClientStatsAggregator agg{StatsConfig{std::chrono::seconds(10), "none", "agent-host", "7.0.0"}, &out, clock};
  // Takes what is queued at this moment and does not wait, so whatever is to be seen must have
  // been sent before the call.
  std::vector<pb::StatsPayload> Drain() {
    std::vector<pb::StatsPayload> v;
    while (auto p = out.TryRecv()) v.push_back(std::move(*p));
    return v;
  }
};

TEST(ClientStatsTest, Grid) {
  struct Case {
    int64_t sec;
    int64_t want;
  };
  // Grid points are odd seconds: round down to an even second, then add one. The negative rows pin
  // rounding toward minus infinity: -1 goes down to -2 and gives -1, where truncation toward zero
  // would give 1.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 3}, {3, 3}, {-1, -1}, {-2, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(AlignAggTs(util::Time(std::chrono::seconds(c.sec))).time_since_epoch(), std::chrono::seconds(c.want))
        << c.sec;
  }
}

TEST(ClientStatsTest, AloneOnItsGridPointPassesUnchanged) {
  Fixture f;
  const auto now = kT0;
  f.agg.Add(now, Payload({Ns(now) - 4 * kSec}));
  EXPECT_TRUE(f.Drain().empty());
  f.agg.FlushOnTime(now + std::chrono::seconds(10));
  EXPECT_TRUE(f.Drain().empty());  // too young
  f.agg.FlushOnTime(now + std::chrono::seconds(20));
  auto sent = f.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ClientComputed);
  EXPECT_EQ(sent[0].AgentHostname, "agent-host");
  ASSERT_EQ(sent[0].Stats.size(), 1u);
  EXPECT_EQ(sent[0].Stats[0].AgentAggregation, "tracer");
  EXPECT_EQ(sent[0].Stats[0].Stats[0].Stats[0].Hits, 10u);
  EXPECT_EQ(sent[0].Stats[0].Stats[0].AgentTimeShift, 0);
}

TEST(ClientStatsTest, CollisionsSendDistributionsThenCounts) {
  Fixture f;
  const auto now = kT0;
  // Both containers use the same start, kT0 - 4 s, which falls on the grid point kT0 - 3 s and so
  // collides.
  const int64_t bs = Ns(now) - 4 * kSec;
  f.agg.Add(now, Payload({bs}, "c1", 10));
  f.agg.Add(now, Payload({bs}, "c2", 20));
  auto sent = f.Drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Stats.size(), 2u);
  for (const auto& p : sent[0].Stats) {
    EXPECT_EQ(p.AgentAggregation, "distributions");
    EXPECT_EQ(p.Stats[0].Stats[0].Hits, 0u);
    EXPECT_EQ(p.Stats[0].Stats[0].Duration, 0u);
    EXPECT_EQ(p.Stats[0].Stats[0].TopLevelHits, 5u);
    EXPECT_EQ(p.Stats[0].Stats[0].OkSummary, "sketch");
  }
  // A third payload on a point that has already collided goes out alone and at once, without
  // waiting for another.
  f.agg.Add(now, Payload({bs}, "c1", 30));
  sent = f.Drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Stats.size(), 1u);
  EXPECT_EQ(sent[0].Stats[0].AgentAggregation, "distributions");

  f.agg.FlushOnTime(now + std::chrono::seconds(20));
  sent = f.Drain();
  ASSERT_EQ(sent.size(), 1u);
  // One "counts" payload per container (c1: 10 + 30, c2: 20), without the container ID.
  ASSERT_EQ(sent[0].Stats.size(), 2u);
  // The order of the two containers is not fixed by the test, so hits are checked as a sum: 10 +
  // 30 + 20 = 60.
  uint64_t total = 0;
  for (const auto& p : sent[0].Stats) {
    EXPECT_EQ(p.AgentAggregation, "counts");
    EXPECT_EQ(p.ContainerID, "");
    EXPECT_EQ(p.Stats[0].Duration, kClientAggregatedDuration);
    EXPECT_EQ(p.Stats[0].Start, static_cast<uint64_t>(Ns(AlignAggTs(util::Time(std::chrono::nanoseconds(bs))))));
    EXPECT_EQ(p.Stats[0].Stats[0].TopLevelHits, 0u);
    total += p.Stats[0].Stats[0].Hits;
  }
  EXPECT_EQ(total, 60u);
}

TEST(ClientStatsTest, LateAndFutureBucketsAreShifted) {
  Fixture f;
  const auto now = kT0 + std::chrono::seconds(100);
  const int64_t late = Ns(kT0) - 50 * kSec;  // before the oldest open point (kT0 - 18 s, aligned)
  const int64_t future = Ns(now) + 7 * kSec;
  f.agg.Add(now, Payload({late, future, Ns(now) - 3 * kSec}));  // three grid points, three records
  f.agg.FlushAll();
  auto sent = f.Drain();
  ASSERT_EQ(sent.size(), 3u);
  std::map<uint64_t, int64_t> shifts;
  for (const auto& s : sent) {
    ASSERT_EQ(s.Stats.size(), 1u);
    ASSERT_EQ(s.Stats[0].Stats.size(), 1u);
    shifts[s.Stats[0].Stats[0].Start] = s.Stats[0].Stats[0].AgentTimeShift;
  }
  // The limit follows from kT0, the fixture clock's time, not from the later time passed to Add.
  // It is kT0 - 17 s, so the late bucket at kT0 - 50 s gets a shift of +33 s.
  const int64_t oldest = Ns(AlignAggTs(kT0 - std::chrono::seconds(18)));
  EXPECT_EQ(shifts.at(static_cast<uint64_t>(oldest)), oldest - late);
  EXPECT_GT(shifts.at(static_cast<uint64_t>(oldest)), 0);
  // The future bucket is pulled back to the grid point of now, now + 1 s. Its start was now + 7 s,
  // so the shift is -6 s.
  const int64_t aligned = Ns(AlignAggTs(now));
  EXPECT_EQ(shifts.at(static_cast<uint64_t>(aligned)), aligned - future);
  EXPECT_LT(shifts.at(static_cast<uint64_t>(aligned)), 0);
  EXPECT_EQ(shifts.at(static_cast<uint64_t>(Ns(now) - 3 * kSec)), 0);
}

TEST(ClientStatsTest, TaskFlushesOnTicksAndAtStop) {
  Fixture f;
  f.agg.Start();
  ASSERT_TRUE(f.clock.BlockUntil(1));
  // The two starts lie on different grid points, kT0 - 1 s and kT0 + 1 s. They do not collide,
  // which is why two payloads are expected after the stop.
  ASSERT_TRUE(f.agg.In().Send(Payload({Ns(kT0) - 2 * kSec})));
  ASSERT_TRUE(f.agg.In().Send(Payload({})));  // no client buckets: nothing
  ASSERT_TRUE(f.agg.In().Send(Payload({Ns(kT0)})));
  f.agg.Stop();  // everything still open goes out
  auto sent = f.Drain();
  ASSERT_EQ(sent.size(), 2u);
}

}  // namespace client_stats_test
}  // namespace kelvane::trace::stats
