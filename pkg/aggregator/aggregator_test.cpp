/*
 * Drives the buffered aggregator from its inputs to its outputs: samples, checks, events and
 * control messages go in through senders, queues or direct calls, and the tests read what a
 * recording serializer received or what the samplers return. Time comes from a manual clock, so
 * bucket limits and stamps are exact numbers. The loop runs on another thread, so a test that
 * queues input first polls a published counter until the loop has taken it, and flushes or stops
 * after that. The singleton and the statistics are process-wide, so exact counts rely on starting
 * from zeroed values.
 */
#include "pkg/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/aggregator_testutil.h"
#include "pkg/epforwarder/epforwarder.h"
#include "pkg/expvar/expvar.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/version/version.h"

namespace kelvane::aggregator {
namespace {

using metrics::MetricType;
using metrics::ServiceCheckStatus;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

// The fixture clock's starting time in seconds. It lies 5 s into a 10-second statsd bucket that
// starts at 1609459200, so a sample taken at the start is still in an open bucket; a cut-off ten
// seconds later, 1609459215, lies past that bucket's end at 1609459210.
const double kStartTs = 1609459205;

// Built with the same version function at run time, so the expected tag follows whatever version
// is stamped into the build.
std::string VersionTag() { return "version:" + version::StampedVersionOrDefault(version::BuildVersion); }

// Calling Init() without an argument gives a started aggregator with the 15-second interval.
// Passing a zero interval leaves flushing to the test, which then calls Flush or
// GetSeriesAndSketches itself and sees no flush it did not ask for.
class AggregatorTest : public testutil::AggregatorFixture {
 protected:
  // Drives one ticker flush of a started aggregator with a 15 s interval
  // and waits until the serializer has the series and service checks.
  void TickAndWait(size_t wantFlushes) {
    // The loop arms its ticker on its own thread. The clock may move only once something waits on
    // it, or the 15-second step could pass before the ticker exists and no tick would come. The
    // function stays void because the ASSERT macros return without a value.
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Add(seconds(15));
    // A ticker flush does not wait for the serializer: each kind of payload goes to its own task,
    // so series and service checks can arrive in either order and both are polled for.
    ASSERT_TRUE(util::Eventually([&] {
      return serializer_.Series().size() >= wantFlushes && serializer_.ServiceChecks().size() >= wantFlushes;
    }));
  }

  const metrics::Serie* FindSerie(const metrics::Series& series, const std::string& name) {
    for (const auto& s : series) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }
};

// With no input at all, a flush still sends two series and one service check, stamped with the
// tick's time: 1609459205 + 15 = 1609459220. Events and sketches are not sent when there are none.
TEST_F(AggregatorTest, EmptyFlushSendsOnlyTheAgentsOwnSignals) {
  Init();
  TickAndWait(1);

  const double ts = kStartTs + 15;
  auto series = serializer_.Series();
  ASSERT_EQ(series.size(), 1u);
  ASSERT_EQ(series[0].size(), 2u);
  const metrics::Serie& running = series[0][0];
  EXPECT_EQ(running.Name, "kelvane.agent.running");
  EXPECT_EQ(running.Points, (std::vector<metrics::Point>{{ts, 1}}));
  EXPECT_EQ(running.Tags, Strings{VersionTag()});
  EXPECT_EQ(running.Host, "myhost");
  EXPECT_EQ(running.MType, metrics::APIMetricType::Gauge);
  EXPECT_EQ(running.SourceTypeName, "System");
  const metrics::Serie& dropped = series[0][1];
  EXPECT_EQ(dropped.Name, "n_o_i_n_d_e_x.kelvane.agent.payload.dropped");
  EXPECT_EQ(dropped.Points, (std::vector<metrics::Point>{{ts, 0}}));
  EXPECT_TRUE(dropped.Tags.empty());
  EXPECT_EQ(dropped.Host, "myhost");
  EXPECT_EQ(dropped.SourceTypeName, "System");

  auto checks = serializer_.ServiceChecks();
  ASSERT_EQ(checks.size(), 1u);
  ASSERT_EQ(checks[0].size(), 1u);
  EXPECT_EQ(checks[0][0].CheckName, "kelvane.agent.up");
  EXPECT_EQ(checks[0][0].Status, ServiceCheckStatus::OK);
  EXPECT_EQ(checks[0][0].Host, "myhost");
  EXPECT_EQ(checks[0][0].Ts, static_cast<int64_t>(ts));
  EXPECT_TRUE(checks[0][0].Tags.empty());
  EXPECT_TRUE(checks[0][0].Message.empty());

  EXPECT_TRUE(serializer_.Events().empty());
  EXPECT_TRUE(serializer_.Sketches().empty());
  // Polled because the count is raised in the flush task and can trail the arrival of the payload
  // that TickAndWait saw.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ServiceCheckFlushed") == 1; }));
  EXPECT_EQ(CounterForTest("NumberOfFlush"), 1);
  // The two rings treat an empty flush differently. Sketches record a size of 0, so the index
  // moves from -1 to slot 0; events record nothing when none are held, so the index stays at -1.
  EXPECT_EQ(FlushCountStatsForTest("Sketches")->FlushIndex(), 0);
  EXPECT_EQ(FlushCountStatsForTest("Sketches")->LastFlush(), 0);
  EXPECT_EQ(FlushCountStatsForTest("Events")->FlushIndex(), -1);
  EXPECT_EQ(FlushCountStatsForTest("Series")->LastFlush(), 2);
  EXPECT_EQ(FlushCountStatsForTest("ServiceChecks")->LastFlush(), 1);
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("SeriesFlushed") == 2; }));
}

// The name is read when the aggregator is built, not when it flushes: it is set back to "agent"
// before the flush, yet the series still says "taskwatch". Setting it back at once also keeps the
// process-wide name from leaking into later tests.
TEST_F(AggregatorTest, ProcessAgentNameNamesOwnSeries) {
  SetAgentName("taskwatch");
  auto agg = std::make_unique<BufferedAggregatorImpl>(Options());
  SetAgentName("agent");
  agg->Flush(clock_.Now(), true);
  auto series = serializer_.Series();
  ASSERT_FALSE(series.empty());
  EXPECT_EQ(series.back()[0].Name, "kelvane.taskwatch.running");
}

// The two settings are read at construction, so each case builds a new aggregator. When both are
// on, "heroku_dyno" wins over "iot_host". None of these aggregators is started, which shows that
// Flush works without the loop.
TEST_F(AggregatorTest, AgentNameFromSettings) {
  struct Case {
    bool iot, heroku;
    std::string want;
  } cases[] = {{false, false, "kelvane.agent.running"},
               {true, false, "kelvane.iot_agent.running"},
               {false, true, "kelvane.heroku_agent.running"},
               {true, true, "kelvane.heroku_agent.running"}};
  for (const auto& c : cases) {
    cfg_->Set("iot_host", c.iot);
    cfg_->Set("heroku_dyno", c.heroku);
    auto agg = std::make_unique<BufferedAggregatorImpl>(Options());
    agg->Flush(clock_.Now(), true);
    auto series = serializer_.Series();
    ASSERT_FALSE(series.empty());
    // The serializer keeps the payloads of the earlier cases, so the newest list is the one to
    // look at.
    EXPECT_EQ(series.back()[0].Name, c.want);
  }
}

TEST_F(AggregatorTest, CheckSamplesCommitIntoSeries) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto s = GetSender("check:1");
  ASSERT_TRUE(s);
  (*s)->Gauge("my.gauge", 3, "", {"b:2", "a:1", "b:2"});
  // Nothing before the commit.
  EXPECT_TRUE(agg->GetSeriesAndSketches(clock_.Now()).first.empty());
  (*s)->Commit();
  // A commit travels through the same queue as the samples and is counted like one: one gauge plus
  // one commit makes 2. Waiting for 2 therefore means the commit has been handled as well.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ChecksMetricSample") == 2; }));

  agg->Flush(clock_.Now(), true);
  auto series = serializer_.Series();
  ASSERT_EQ(series.size(), 1u);
  ASSERT_EQ(series[0].size(), 3u);  // the gauge, then the agent's two
  const metrics::Serie& g = series[0][0];
  EXPECT_EQ(g.Name, "my.gauge");
  // Sent as b:2, a:1, b:2; the tags come out sorted and without the duplicate.
  EXPECT_EQ(g.Tags, (Strings{"a:1", "b:2"}));
  EXPECT_EQ(g.Host, "myhost");
  ASSERT_EQ(g.Points.size(), 1u);
  EXPECT_EQ(g.Points[0].Value, 3);
  EXPECT_EQ(series[0][1].Name, "kelvane.agent.running");
  // Taken: the next flush has only the agent's series.
  agg->Flush(clock_.Now(), true);
  EXPECT_EQ(serializer_.Series().back().size(), 2u);
}

// A flush's series come from the statsd sampler and every check's list,
// each once, whichever list the flush's list is made from (a check's list
// keeps room for the whole flush).
TEST_F(AggregatorTest, AFlushTakesEveryListsSeriesOnce) {
  // Each round produces 42 different names: 40 gauges from check:a, one from check:b and one
  // statsd series. The gauge names repeat in round 1, so a series left behind by round 0 would
  // show up as a count of 2, and a leftover "statsd.0" as a 43rd name.
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto a = GetSender("check:a");
  auto b = GetSender("check:b");
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 2; round++) {
    const std::string r = std::to_string(round);
    for (int i = 0; i < 40; i++) (*a)->Gauge("a." + std::to_string(i), i, "", {"round:" + r});
    (*b)->Gauge("b.0", 1, "", {"round:" + r});
    (*a)->Commit();
    (*b)->Commit();
    metrics::MetricSample m;
    m.Name = "statsd." + r;
    m.Value = 1;
    // In nanoseconds, as the queue for timestamped samples takes them. The time is 105 s before
    // the clock's start, so its bucket is long closed.
    m.Timestamp = 1609459100.0 * 1e9;
    ASSERT_TRUE(agg->bufferedMetricInWithTs().Send(metrics::MetricSampleBatch{m}));
    // The counter is cumulative over the rounds: 41 gauges and 2 commits each, so 43 after round 0
    // and 86 after round 1.
    const int64_t checkSamples = 2 * (round + 1) + 41 * (round + 1);
    ASSERT_TRUE(util::Eventually([&] {
      return CounterForTest("ChecksMetricSample") == checkSamples &&
             CounterForTest("ZepstatsdMetricSample") == round + 1;
    }));
    std::map<std::string, int> seen;
    for (const auto& s : agg->GetSeriesAndSketches(clock_.Now() + seconds(10)).first) seen[s.Name]++;
    EXPECT_EQ(seen.size(), 42u) << "round " << round;
    for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name << ", round " << round;
    EXPECT_EQ(seen.count("statsd." + r), 1u);
    EXPECT_EQ(seen.count("b.0"), 1u);
  }
}

// Nobody registered the sender id "nobody", so there is no sampler to take its sample or its
// commit. Both are still counted, which gives the test something to wait for, and neither creates
// a sampler on the way.
TEST_F(AggregatorTest, SampleWithoutSamplerIsDroppedAndCounted) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  metrics::MetricSample m;
  m.Name = "x";
  ASSERT_TRUE(agg->checkMetricIn().Send(senderMetricSample{"nobody", {m}, false}));
  ASSERT_TRUE(agg->checkMetricIn().Send(senderMetricSample{"nobody", {}, true}));
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ChecksMetricSample") == 2; }));
  EXPECT_TRUE(agg->GetSeriesAndSketches(clock_.Now()).first.empty());
}

TEST_F(AggregatorTest, HistogramBucketBecomesSketch) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto s = GetSender("check:h");
  ASSERT_TRUE(s);
  (*s)->HistogramBucket("latency", 10, 0, 100, false, "", {"z:1", "a:1"}, false);
  // Buckets and commits travel on different queues: let the bucket in first.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ChecksHistogramBucketMetricSample") == 1; }));
  clock_.Add(seconds(1));  // a commit closes the sketches of earlier seconds
  (*s)->Commit();
  // Buckets have a counter of their own, so the 1 here is the commit alone.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ChecksMetricSample") == 1; }));
  agg->Flush(clock_.Now(), true);
  auto sketches = serializer_.Sketches();
  ASSERT_EQ(sketches.size(), 1u);
  ASSERT_EQ(sketches[0].size(), 1u);
  EXPECT_EQ(sketches[0][0].Name, "latency");
  EXPECT_EQ(sketches[0][0].Tags, (Strings{"a:1", "z:1"}));
  EXPECT_EQ(FlushCountStatsForTest("Sketches")->LastFlush(), 1);
  EXPECT_EQ(CounterForTest("SketchesFlushed"), 1);
}

// A time set by the producer is kept (42 and 7), while an unset one becomes the clock's time when
// the loop takes the item. Tags are sorted and lose their duplicates. Single events and event
// batches come through different queues but end up in the same held list, in the order they were
// taken.
TEST_F(AggregatorTest, ServiceChecksAndEventsGetTimestampAndSortedTags) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  metrics::ServiceCheck stamped;
  stamped.CheckName = "a";
  stamped.Ts = 42;
  stamped.Tags = {"z", "a", "z"};
  metrics::ServiceCheck unstamped;
  unstamped.CheckName = "b";
  ASSERT_TRUE(agg->bufferedServiceCheckIn().Send(metrics::ServiceChecks{stamped, unstamped}));
  metrics::Event e;
  e.Title = "ev";
  e.Tags = {"y", "x", "x"};
  ASSERT_TRUE(agg->eventIn().Send(e));
  // The loop picks among ready queues at random: keep the order known.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("Event") == 1; }));
  metrics::Event e2;
  e2.Ts = 7;
  ASSERT_TRUE(agg->bufferedEventIn().Send(metrics::Events{e2}));
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ServiceCheck") == 2 && CounterForTest("Event") == 2; }));

  agg->Flush(clock_.Now(), true);
  auto checks = serializer_.ServiceChecks();
  ASSERT_EQ(checks.size(), 1u);
  // The agent's own check is appended after the held ones, so producers' checks keep their
  // positions 0 and 1.
  ASSERT_EQ(checks[0].size(), 3u);  // the two, then the agent's "up"
  EXPECT_EQ(checks[0][0].Ts, 42);
  EXPECT_EQ(checks[0][0].Tags, (Strings{"a", "z"}));
  EXPECT_EQ(checks[0][1].Ts, static_cast<int64_t>(kStartTs));
  EXPECT_EQ(checks[0][2].CheckName, "kelvane.agent.up");
  auto events = serializer_.Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 2u);
  EXPECT_EQ(events[0][0].Ts, static_cast<int64_t>(kStartTs));
  EXPECT_EQ(events[0][0].Tags, (Strings{"x", "y"}));
  EXPECT_EQ(events[0][1].Ts, 7);
  EXPECT_EQ(FlushCountStatsForTest("Events")->LastFlush(), 2);
  EXPECT_EQ(CounterForTest("EventsFlushed"), 2);
}

TEST_F(AggregatorTest, StatsdBatchesGoToTimeSamplerAndBackToPool) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  const metrics::MetricSamplePool& pool = agg->GetMetricSamplePool();
  metrics::MetricSampleBatch batch = pool.GetBatch();
  batch.resize(2);
  // Assigned afresh, so that the test does not depend on what a batch from the pool may still
  // contain.
  batch[0] = metrics::MetricSample{};
  batch[0].Name = "statsd.a";
  batch[0].Value = 1;
  batch[0].Mtype = MetricType::Gauge;
  batch[1] = batch[0];
  batch[1].Value = 5;
  // Read after GetBatch, so the loop's return of this one batch must raise the number by exactly
  // 1.
  size_t idle = pool.Idle();
  auto ch = agg->GetBufferedChannels();
  ASSERT_TRUE(ch.bufferedMetricIn->Send(std::move(batch)));
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ZepstatsdMetricSample") == 2; }));
  ASSERT_TRUE(util::Eventually([&] { return pool.Idle() == idle + 1; }));

  // The bucket holding now is still open; ten seconds later it is closed.
  EXPECT_TRUE(agg->GetSeriesAndSketches(clock_.Now()).first.empty());
  // The cut-off moves, not the clock: at 1609459205 the bucket starting at 1609459200 is open, at
  // 1609459215 it is closed. The point carries the bucket's start as its time, and the gauge keeps
  // the last of its two values, 5.
  auto [series, sketches] = agg->GetSeriesAndSketches(clock_.Now() + seconds(10));
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Name, "statsd.a");
  EXPECT_EQ(series[0].Interval, 10);
  ASSERT_EQ(series[0].Points.size(), 1u);
  EXPECT_EQ(series[0].Points[0].Value, 5);
  EXPECT_EQ(series[0].Points[0].Ts, 1609459200.0);
}

// A running aggregator takes statsd samples on the caller's thread, in
// order and counted as queued ones are; before Start and after Stop it
// takes none, and the caller queues them instead.
TEST_F(AggregatorTest, StatsdSamplesAddedDirectlyOnlyWhileTheLoopRuns) {
  // Built but not started, so the direct path refuses the sample. The count staying at 0 shows
  // that a refusal takes nothing, and a caller can queue the same samples without counting them
  // twice.
  auto notStarted = std::make_unique<BufferedAggregatorImpl>(Options(util::Duration::zero()));
  metrics::MetricSample g;
  g.Name = "statsd.direct";
  g.Mtype = MetricType::Gauge;
  g.Value = 1;
  EXPECT_FALSE(notStarted->AddStatsdSamples(&g, 1, nullptr));
  EXPECT_EQ(CounterForTest("ZepstatsdMetricSample"), 0);

  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  std::vector<metrics::MetricSample> batch(3, g);
  batch[1].Value = 7;
  batch[2].Value = 4;  // the last one a gauge gets
  metrics::MetricSample c;
  c.Name = "statsd.direct.count";
  c.Mtype = MetricType::Counter;
  c.Value = 5;
  batch.push_back(c);
  ASSERT_TRUE(agg->AddStatsdSamples(batch.data(), batch.size(), nullptr));
  // Taken before the call returned.
  EXPECT_EQ(CounterForTest("ZepstatsdMetricSample"), 4);
  auto series = agg->GetSeriesAndSketches(clock_.Now() + seconds(10)).first;
  ASSERT_EQ(series.size(), 2u);
  std::map<std::string, double> values;
  for (const auto& s : series) values[s.Name] = s.Points.at(0).Value;
  EXPECT_EQ(values["statsd.direct"], 4);
  // A counter is reported as a rate over its 10-second bucket: 5 / 10 = 0.5.
  EXPECT_DOUBLE_EQ(values["statsd.direct.count"], 0.5);

  // After Stop the direct path refuses again, and the count stays at the 4 samples taken earlier.
  agg->Stop();
  EXPECT_FALSE(agg->AddStatsdSamples(batch.data(), batch.size(), nullptr));
  EXPECT_EQ(CounterForTest("ZepstatsdMetricSample"), 4);
}

// Batches queued behind one another are taken in bursts: none is lost or
// kept from the pool, on either channel, past the size of one burst.
TEST_F(AggregatorTest, QueuedStatsdBatchesAllArriveAndGoBackToPool) {
  // Checks two things that can go wrong separately when batches are taken in bursts: samples
  // getting lost, seen in the sample count and the sums, and batches not handed back, seen in the
  // pool's idle count.
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  const metrics::MetricSamplePool& pool = agg->GetMetricSamplePool();
  const size_t idle = pool.Idle();
  constexpr int kBatches = 70;
  metrics::MetricSample m;
  m.Name = "statsd.burst";
  m.Value = 1;
  m.Mtype = MetricType::Counter;
  metrics::MetricSample ts = m;
  ts.Name = "statsd.burst.ts";
  ts.Timestamp = 1609459200.0 * 1e9;
  for (int i = 0; i < kBatches; ++i) {
    // These batches are made here rather than taken from the pool, yet the loop hands them to the
    // pool after use like the others. That is why the idle count grows by 2 * 70 = 140.
    ASSERT_TRUE(agg->bufferedMetricIn().Send(metrics::MetricSampleBatch(3, m)));
    ASSERT_TRUE(agg->bufferedMetricInWithTs().Send(metrics::MetricSampleBatch(2, ts)));
  }
  // 70 rounds of 3 plain and 2 timestamped samples make 350.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ZepstatsdMetricSample") == kBatches * 5; }));
  ASSERT_TRUE(util::Eventually([&] { return pool.Idle() == idle + 2 * kBatches; }));
  auto series = agg->GetSeriesAndSketches(clock_.Now() + seconds(10)).first;
  std::map<std::string, double> sums;
  // Summed over points, so the check holds however the samples are spread over series and points.
  // The expected sums are 70 * 3 / 10 = 21 and 70 * 2 / 10 = 14.
  for (const auto& s : series) {
    for (const auto& p : s.Points) sums[s.Name] += p.Value;
  }
  // Counters report a rate over the 10-second bucket.
  EXPECT_DOUBLE_EQ(sums["statsd.burst"], kBatches * 3 / 10.0);
  EXPECT_DOUBLE_EQ(sums["statsd.burst.ts"], kBatches * 2 / 10.0);
}

TEST_F(AggregatorTest, SamplesWithNanosecondTimestamps) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  metrics::MetricSample m;
  m.Name = "ts.metric";
  m.Value = 2;
  // The sample gives its time in nanoseconds and the point comes back in seconds. 1609459100 is
  // itself the start of a 10-second bucket, so the value returns unchanged, and the bucket is old
  // enough to be closed at the present clock time without moving the cut-off.
  m.Timestamp = 1609459100.0 * 1e9;
  ASSERT_TRUE(agg->bufferedMetricInWithTs().Send(metrics::MetricSampleBatch{m}));
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ZepstatsdMetricSample") == 1; }));
  auto series = agg->GetSeriesAndSketches(clock_.Now()).first;
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Points[0].Ts, 1609459100.0);
}

// Startup telemetry takes the ordinary input path: the count goes through the statsd sampler and
// the event through the event list. The version passed in appears only in the event's text, while
// the series is tagged with the build's own version.
TEST_F(AggregatorTest, StartupTelemetry) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  agg->AddAgentStartupTelemetry("7.1.0");
  ASSERT_TRUE(
      util::Eventually([] { return CounterForTest("ZepstatsdMetricSample") == 1 && CounterForTest("Event") == 1; }));
  auto series = agg->GetSeriesAndSketches(clock_.Now() + seconds(10)).first;
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].Name, "kelvane.agent.started");
  EXPECT_EQ(series[0].Host, "myhost");
  EXPECT_EQ(series[0].Tags, Strings{VersionTag()});
  EXPECT_EQ(series[0].MType, metrics::APIMetricType::Count);
  auto events = agg->GetEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text, "Version 7.1.0");
  EXPECT_EQ(events[0].EventType, "Agent Startup");
  EXPECT_EQ(events[0].SourceTypeName, "System");
  EXPECT_EQ(events[0].Host, "myhost");
  EXPECT_EQ(events[0].Ts, static_cast<int64_t>(kStartTs));
}

TEST_F(AggregatorTest, StartupWithoutHostnameSendsNoEvent) {
  auto opts = Options(util::Duration::zero());
  // The options are filled in by hand because Init() would supply "myhost".
  opts.hostname = "";
  BufferedAggregatorImpl* agg = ImplOf(InitAggregatorWithOptions(opts));
  agg->AddAgentStartupTelemetry("7.1.0");
  // Taking the count shows that the call has had its effect, so an empty event queue and a zero
  // event count then mean that no event was queued, not that it is still on its way.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ZepstatsdMetricSample") == 1; }));
  EXPECT_EQ(agg->eventIn().Len(), 0u);
  EXPECT_EQ(CounterForTest("Event"), 0);
}

// A recurrent series is sent with every flush in front of the agent's two, which makes 3. Points
// in the payload get the flush time, both of them here, while the registered object keeps its own
// times and only has its missing host filled in.
TEST_F(AggregatorTest, RecurrentSeriesRepeatedUntilRemoved) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto rs = std::make_shared<metrics::Serie>();
  rs->Name = "runtime.mem";
  rs->Tags = {"lang:py"};
  rs->MType = metrics::APIMetricType::Count;
  rs->Points = {{1, 10}, {2, 20}};
  AddRecurrentSeries(rs);

  for (int i = 0; i < 2; ++i) {
    agg->Flush(clock_.Now(), true);
    const metrics::Series s = serializer_.Series().back();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].Name, "runtime.mem");
    EXPECT_EQ(s[0].Host, "myhost");
    EXPECT_EQ(s[0].SourceTypeName, "System");
    EXPECT_EQ(s[0].MType, metrics::APIMetricType::Count);
    EXPECT_EQ(s[0].Tags, Strings{"lang:py"});
    EXPECT_EQ(s[0].Points, (std::vector<metrics::Point>{{kStartTs, 10}, {kStartTs, 20}}));
  }
  EXPECT_EQ(rs->Host, "myhost");  // filled on the registered series
  EXPECT_EQ(rs->Points[0].Ts, 1);  // its own points keep their times

  // Removal goes by object, so the second call finds nothing and returns false. The next flush is
  // back to the agent's two series.
  EXPECT_TRUE(RemoveRecurrentSeries(rs));
  EXPECT_FALSE(RemoveRecurrentSeries(rs));
  agg->Flush(clock_.Now(), true);
  EXPECT_EQ(serializer_.Series().back().size(), 2u);
}

// With the setting on, the tags from agentTags are added to each of the agent's own signals. The
// version tag goes on the "running" series alone, so the dropped-payloads series and the service
// check have just the container tag.
TEST_F(AggregatorTest, AgentContainerTagsWhenEnabled) {
  cfg_->Set("basic_telemetry_add_container_tags", true);
  auto opts = Options();
  opts.agentTags = [] { return std::expected<Strings, util::Error>(Strings{"container_id:abc"}); };
  auto agg = std::make_unique<BufferedAggregatorImpl>(opts);
  agg->Flush(clock_.Now(), true);
  const metrics::Series s = serializer_.Series().back();
  EXPECT_EQ(s[0].Tags, (Strings{"container_id:abc", VersionTag()}));
  EXPECT_EQ(s[1].Tags, Strings{"container_id:abc"});
  EXPECT_EQ(serializer_.ServiceChecks().back()[0].Tags, Strings{"container_id:abc"});
}

TEST_F(AggregatorTest, PayloadDropsReported) {
  auto opts = Options();
  // Replaces the default source of the count, so the value in the second of the agent's series can
  // be predicted.
  opts.payloadDrops = [] { return int64_t{4}; };
  auto agg = std::make_unique<BufferedAggregatorImpl>(opts);
  agg->Flush(clock_.Now(), true);
  EXPECT_EQ(serializer_.Series().back()[1].Points[0].Value, 4);
}

TEST_F(AggregatorTest, SerializerErrorsCounted) {
  serializer_.SetError(util::Error("intake down"));
  auto agg = std::make_unique<BufferedAggregatorImpl>(Options());
  metrics::Event e;
  // Queued before Start: the queue is buffered, so the event waits there until the loop runs.
  // TrySend is used because nobody is receiving yet, and a blocking Send could hang the test if
  // there were no room.
  ASSERT_TRUE(agg->eventIn().TrySend(e));
  agg->Start();
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("Event") == 1; }));
  agg->Flush(clock_.Now(), true);
  EXPECT_EQ(CounterForTest("SeriesFlushErrors"), 1);
  EXPECT_EQ(CounterForTest("ServiceCheckFlushErrors"), 1);
  EXPECT_EQ(CounterForTest("EventsFlushErrors"), 1);
  // No sketches were held, so nothing was given to the serializer that could fail.
  EXPECT_EQ(CounterForTest("SketchesFlushErrors"), 0);
  // The flushed counts still count what was handed over.
  EXPECT_EQ(CounterForTest("SeriesFlushed"), 2);
  // The next flush is not affected.
  serializer_.SetError({});
  agg->Flush(clock_.Now(), true);
  // The error count is cumulative and stays at 1 from the failed flush, while the flushed count
  // goes from 2 to 4.
  EXPECT_EQ(CounterForTest("SeriesFlushErrors"), 1);
  EXPECT_EQ(CounterForTest("SeriesFlushed"), 4);
}

TEST_F(AggregatorTest, EventPlatformEvents) {
  // Without a forwarder: counted as errors under the type.
  {
    BufferedAggregatorImpl* agg = Init(util::Duration::zero());
    ASSERT_TRUE(agg->eventPlatformIn().Send(senderEventPlatformEvent{"c", "{}", "dbm-samples"}));
    ASSERT_TRUE(agg->eventPlatformIn().Send(senderEventPlatformEvent{"c", "{}", "dbm-samples"}));
    ASSERT_TRUE(util::Eventually([] { return EventPlatformEventCountForTest("dbm-samples", true) == 2; }));
    // The count of events includes those that failed, so both events appear here as well as under
    // the errors.
    EXPECT_EQ(EventPlatformEventCountForTest("dbm-samples", false), 2);
    EXPECT_TRUE(agg->GetEventPlatformEvents().empty());
    // The second half needs an aggregator with a forwarder. Init would return the existing
    // singleton, so that one is dropped first, and the process-wide counts are zeroed so the
    // numbers below start afresh.
    ResetAggregatorForTest();
    ResetAggregatorStatsForTest();
  }
  auto fwd = epforwarder::NewInMemoryEventPlatformForwarder({"dbm-samples"});
  auto opts = Options(util::Duration::zero());
  opts.eventPlatformForwarder = fwd.get();
  BufferedAggregatorImpl* agg = ImplOf(InitAggregatorWithOptions(opts));
  auto s = GetSender("c");
  ASSERT_TRUE(s);
  (*s)->EventPlatformEvent("{\"x\":1}", "dbm-samples");
  (*s)->EventPlatformEvent("raw", "unknown-type");
  // One queue, in order: once the second has failed the first is through.
  ASSERT_TRUE(util::Eventually([] { return EventPlatformEventCountForTest("unknown-type", true) == 1; }));
  EXPECT_EQ(EventPlatformEventCountForTest("dbm-samples", false), 1);
  EXPECT_EQ(EventPlatformEventCountForTest("dbm-samples", true), 0);
  EXPECT_EQ(EventPlatformEventCountForTest("unknown-type", true), 1);
  auto held = agg->GetEventPlatformEvents();
  EXPECT_EQ(held, (std::map<std::string, Strings>{{"dbm-samples", {"{\"x\":1}"}}}));
}

// Orchestrator metadata is not held for a flush: the loop passes it to the serializer as it
// arrives, and the test never flushes. The sender does not give a hostname; the aggregator adds
// its own.
TEST_F(AggregatorTest, OrchestratorMetadataSentWithCurrentHostname) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  auto s = GetSender("c");
  ASSERT_TRUE(s);
  (*s)->OrchestratorMetadata(testutil::RecordingSerializer::Bodies({"body"}), "cluster-1", 2);
  ASSERT_TRUE(util::Eventually([&] { return serializer_.OrchestratorItems().size() == 1; }));
  auto item = serializer_.OrchestratorItems()[0];
  EXPECT_EQ(testutil::RecordingSerializer::Texts(item.messages), Strings{"body"});
  EXPECT_EQ(item.hostname, "myhost");
  EXPECT_EQ(item.clusterID, "cluster-1");
  EXPECT_EQ(item.payloadType, 2);
  EXPECT_EQ(CounterForTest("OrchestratorMetadata"), 1);
  (void)agg;

  serializer_.SetError(util::Error("orchestrator forwarder is not setup"));
  (*s)->OrchestratorMetadata(testutil::RecordingSerializer::Bodies({"body"}), "cluster-1", 2);
  // The sender gets no error back from the failing serializer; the failure shows in this counter.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("OrchestratorMetadataErrors") == 1; }));
}

// Later calls hand back the existing aggregator, so the other serializer, hostname and interval
// given here have no effect.
TEST_F(AggregatorTest, SecondInitReturnsTheFirstAggregator) {
  BufferedAggregatorImpl* first = Init();
  testutil::RecordingSerializer other;
  BufferedAggregatorImpl* second = ImplOf(InitAggregatorWithFlushInterval(&other, nullptr, "otherhost", seconds(1)));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->hostname(), "myhost");
  EXPECT_EQ(GetAggregatorInstance(), first);
}

TEST_F(AggregatorTest, StopWithoutTimeoutSkipsFinalFlush) {
  // A timeout of 0 switches off the final flush, so Stop just ends the loop and the serializer
  // receives nothing.
  cfg_->Set("aggregator_stop_timeout", 0);
  BufferedAggregatorImpl* agg = Init();
  agg->Stop();
  EXPECT_TRUE(serializer_.Series().empty());
  agg->Stop();  // a second call does nothing
}

TEST_F(AggregatorTest, StopFlushesWhatIsLeft) {
  BufferedAggregatorImpl* agg = Init();
  auto s = GetSender("c");
  ASSERT_TRUE(s);
  (*s)->Gauge("last", 1, "", {});
  (*s)->Commit();
  // Waits until the gauge and its commit have reached the sampler, so the result does not rest on
  // what Stop does with input that is still queued.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ChecksMetricSample") == 2; }));
  StopDefaultAggregator();
  auto series = serializer_.Series();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0][0].Name, "last");
  EXPECT_EQ(serializer_.ServiceChecks().size(), 1u);
  (void)agg;
}

TEST_F(AggregatorTest, StopGivesUpOnSlowSerializer) {
  cfg_->Set("aggregator_stop_timeout", 1);
  BufferedAggregatorImpl* agg = Init();
  // A closed recorder holds up whoever sends to it until Open is called, which plays the part of a
  // serializer that does not answer.
  serializer_.Close();
  auto t0 = std::chrono::steady_clock::now();
  agg->Stop();
  // Measured in real time. The limit is far above the 1-second setting so that a slow machine does
  // not fail the test, while a Stop that waited for the serializer would never get here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
  EXPECT_TRUE(serializer_.Series().empty());
  serializer_.Open();  // the abandoned flush finishes in its task
  ASSERT_TRUE(util::Eventually([&] { return serializer_.Series().size() == 1; }));
}

TEST_F(AggregatorTest, ServerlessFlushClosesCurrentBucketAndWaits) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  metrics::MetricSample m;
  m.Name = "now.metric";
  m.Value = 1;
  ASSERT_TRUE(agg->metricIn().Send(m));
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("ZepstatsdMetricSample") == 1; }));
  serializer_.Close();
  std::atomic<bool> acknowledged{false};
  // A thread of its own is needed because both channels are unbuffered: the request waits for the
  // loop to take it, and the acknowledgement comes only after the whole flush.
  std::thread waiter([&] {
    agg->ServerlessFlush().Send(true);
    agg->ServerlessFlushDone().Recv();
    acknowledged = true;
  });
  // Not acknowledged while the serializer holds the payloads.
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("NumberOfFlush") == 1; }));
  EXPECT_FALSE(acknowledged.load());
  serializer_.Open();
  waiter.join();
  auto series = serializer_.Series();
  ASSERT_EQ(series.size(), 1u);
  // The sample was taken moments ago by the same clock, so an ordinary flush would leave its
  // bucket open. Its presence as the third series shows that this flush also closes the current
  // bucket.
  ASSERT_EQ(series[0].size(), 3u);
  EXPECT_EQ(series[0][0].Name, "now.metric");
  EXPECT_EQ(FlushTimeStatsForTest("MainFlushTime")->FlushIndex(), 0);
}

TEST_F(AggregatorTest, FlushTimeRingWrapsAfter33Flushes) {
  // Declared before the aggregator, so it is destroyed after it and the loop never holds a
  // dangling ticker channel.
  util::Chan<util::Time> ticks(0);
  auto opts = Options();
  auto agg = std::make_unique<BufferedAggregatorImpl>(opts);
  agg->SetTickerChanForTest(&ticks);
  agg->Start();
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(ticks.Send(clock_.Now()));
  // The ring has 32 slots: flush 1 fills slot 0, flush 32 slot 31 and flush 33 slot 0 again. Index
  // 0 cannot be mistaken for the first flush here, because the channel is unbuffered and the loop
  // takes the 33rd tick only after finishing the 32 flushes before it.
  ASSERT_TRUE(util::Eventually([] { return FlushTimeStatsForTest("MainFlushTime")->FlushIndex() == 0; }));
  EXPECT_EQ(CounterForTest("NumberOfFlush"), 33);
  ASSERT_TRUE(util::Eventually([&] { return serializer_.Series().size() == 33; }));
}

TEST_F(AggregatorTest, FlushAndProcessedTelemetry) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  metrics::Event e;
  ASSERT_TRUE(agg->eventIn().Send(e));
  ASSERT_TRUE(util::Eventually([] { return CounterForTest("Event") == 1; }));
  ASSERT_TRUE(agg->hostnameUpdate().Send("other"));
  // The loop answers once the new name is in place, so the update has been handled before the
  // flush.
  ASSERT_TRUE(agg->hostnameUpdateDone().Recv());
  agg->Flush(clock_.Now(), true);
  // The telemetry registry belongs to the whole process, so the test looks for names and labels
  // and leaves the values alone.
  std::string text = telemetry::DefaultRegistry().Gather();
  for (const char* want : {"aggregator__flush{data_type=\"series\",state=\"ok\"}",
                           "aggregator__flush{data_type=\"service_checks\",state=\"ok\"}",
                           "aggregator__flush{data_type=\"events\",state=\"ok\"}",
                           "aggregator__processed{data_type=\"events\"}",
                           "# HELP aggregator__hostname_update Count of hostname update",
                           "# HELP aggregator__zepstatsd_contexts Count the number of zepstatsd contexts in the "
                           "aggregator"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// The loop has to send its acknowledgement on an unbuffered channel, which would block for good
// when nobody receives. A stop request must break that wait, or Stop would hang on joining the
// loop.
TEST_F(AggregatorTest, UnansweredAcknowledgementDoesNotBlockStop) {
  cfg_->Set("aggregator_stop_timeout", 0);
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  // The requester hands over a hostname and never takes the acknowledgement.
  ASSERT_TRUE(agg->hostnameUpdate().Send("other"));
  // One waiting sender proves that the loop is already stuck in the acknowledgement, which is the
  // state Stop has to end. The new hostname is set before that, so it survives the missing answer.
  ASSERT_TRUE(util::Eventually([&] { return agg->hostnameUpdateDone().WaitingSenders() == 1; }));
  agg->Stop();
  EXPECT_EQ(agg->hostname(), "other");
}

TEST_F(AggregatorTest, HealthPingIsTaken) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  // The catalog fills the queue at registration; the loop drains it.
  ASSERT_TRUE(util::Eventually([&] { return agg->HealthChanForTest().Len() == 0; }));
  // Repeated, to show that the loop keeps taking heartbeats and not just the first one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(agg->HealthChanForTest().Send(clock_.Now()));
    ASSERT_TRUE(util::Eventually([&] { return agg->HealthChanForTest().Len() == 0; }));
  }
}

// A flood of events or service checks stops at what one flush holds; the
// rest are counted and the next flush interval starts afresh.
TEST_F(AggregatorTest, EventsAndServiceChecksHeldPerFlushAreBounded) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  const size_t most = BufferedAggregatorImpl::kMaxHeldPerFlush;
  // The counts are compared as differences, so the test holds whatever the counters stood at
  // before.
  const int64_t eventsDropped = CounterForTest("EventsDropped");
  const int64_t checksDropped = CounterForTest("ServiceChecksDropped");
  const int64_t events0 = CounterForTest("Event");
  const int64_t checks0 = CounterForTest("ServiceCheck");
  const size_t batch = 10000;
  // Twelve rounds of 10000 send 120000 of each kind, 20000 more than the 100000 one flush may
  // hold.
  for (size_t sent = 0; sent < most + 2 * batch; sent += batch) {
    ASSERT_TRUE(agg->bufferedEventIn().Send(metrics::Events(batch)));
    ASSERT_TRUE(agg->bufferedServiceCheckIn().Send(metrics::ServiceChecks(batch)));
  }
  const auto total = static_cast<int64_t>(most + 2 * batch);
  // Refused items are counted as received too, so both counters reach the full 120000, and the
  // wait ends only when the loop has seen them all.
  ASSERT_TRUE(util::Eventually(
      [&] { return CounterForTest("Event") - events0 >= total && CounterForTest("ServiceCheck") - checks0 >= total; }));
  agg->Flush(clock_.Now(), true);
  auto events = serializer_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), most);
  auto checks = serializer_.ServiceChecks();
  ASSERT_EQ(checks.size(), 1u);
  // The agent's own check is accepted even at the limit, which gives 100001; a flood of other
  // checks cannot hide that the agent is up.
  EXPECT_EQ(checks[0].size(), most + 1);  // and the agent's own "up"
  EXPECT_EQ(CounterForTest("EventsDropped") - eventsDropped, static_cast<int64_t>(2 * batch));
  EXPECT_EQ(CounterForTest("ServiceChecksDropped") - checksDropped, static_cast<int64_t>(2 * batch));
}

TEST_F(AggregatorTest, PublishedMapHasItsKeys) {
  // Building an aggregator brings the process's statistics into being, and these publish the map.
  // With no flush made, a ring shows its starting index of -1.
  Init(util::Duration::zero());
  auto var = expvar::Get("aggregator");
  ASSERT_NE(var, nullptr);
  std::string doc = var->JSON();
  for (const char* key : {"\"Flush\"", "\"FlushCount\"", "\"SeriesFlushed\"", "\"ZepstatsdContexts\"",
                          "\"EventPlatformEvents\"", "\"EventPlatformEventsErrors\"", "\"MetricTags\"",
                          "\"MainFlushTime\"", "\"FlushIndex\":-1"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key << " in " << doc;
  }
}

// Every statistic under its published name, and each name bound to its
// own statistic: the loop's counts of one of each input, read through the
// published map alone.
TEST_F(AggregatorTest, PublishedCountersByName) {
  BufferedAggregatorImpl* agg = Init(util::Duration::zero());
  ASSERT_TRUE(agg->eventIn().Send(metrics::Event{}));
  ASSERT_TRUE(agg->bufferedServiceCheckIn().Send(metrics::ServiceChecks(2)));
  metrics::MetricSample m;
  m.Name = "x";
  // Three samples of one name and no tags: three processed samples but a single context.
  ASSERT_TRUE(agg->bufferedMetricIn().Send(metrics::MetricSampleBatch(3, m)));
  ASSERT_TRUE(agg->checkMetricIn().Send(senderMetricSample{"nobody", {m}, false}));
  ASSERT_TRUE(agg->hostnameUpdate().Send("other"));
  ASSERT_TRUE(agg->hostnameUpdateDone().Recv());
  auto published = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("aggregator"));
  ASSERT_NE(published, nullptr);
  // Gives -1 for a name that is missing or is not an integer, so a wrong name cannot pass for a
  // counter that stands at 0.
  auto value = [&](const char* name) -> int64_t {
    auto v = std::dynamic_pointer_cast<expvar::Int>(published->Get(name));
    return v ? v->Value() : -1;
  };
  ASSERT_TRUE(util::Eventually([&] {
    return value("Event") == 1 && value("ServiceCheck") == 2 && value("ZepstatsdMetricSample") == 3 &&
           value("ChecksMetricSample") == 1;
  }));
  // A flush by hand leaves NumberOfFlush at 0. SeriesFlushed is 2, the agent's own pair, because
  // "x" still sits in the open statsd bucket and its check sample had no sampler.
  agg->Flush(clock_.Now(), true);
  struct Case {
    const char* name;
    int64_t want;
  } cases[] = {
      {"Event", 1},
      {"ServiceCheck", 2},
      {"ZepstatsdMetricSample", 3},
      {"ChecksMetricSample", 1},
      {"ChecksHistogramBucketMetricSample", 0},
      {"HostnameUpdate", 1},
      {"NumberOfFlush", 0},  // by hand, not by the loop
      {"SeriesFlushed", 2},
      {"SeriesFlushErrors", 0},
      {"ServiceCheckFlushed", 3},  // the two and the agent's "up"
      {"ServiceCheckFlushErrors", 0},
      {"EventsFlushed", 1},
      {"EventsFlushErrors", 0},
      {"SketchesFlushed", 0},
      {"SketchesFlushErrors", 0},
      {"OrchestratorMetadata", 0},
      {"OrchestratorMetadataErrors", 0},
      {"ZepstatsdContexts", 1},  // "x", counted at the flush
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.name), c.want) << c.name;

  // The flush rings, by name in name order.
  const std::string flush = published->Get("Flush")->JSON();
  // Each search starts where the last name was found, so a name that comes too early in the text
  // is not found and the order is checked along with the presence.
  size_t at = 0;
  for (const char* name : {"\"ChecksMetricSampleFlushTime\": {", "\"EventFlushTime\": {", "\"MainFlushTime\": {",
                           "\"MetricSketchFlushTime\": {", "\"ServiceCheckFlushTime\": {"}) {
    const size_t found = flush.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " after " << at << " in " << flush;
    at = found;
  }
  const std::string counts = published->Get("FlushCount")->JSON();
  // The sizes stand in slot 0 because this is the first flush since the rings were emptied. The
  // outer map puts a space after the colon and the ring's own JSON does not, so the text has to
  // match both styles.
  EXPECT_NE(counts.find("\"Series\": {\"Flushes\":[2,"), std::string::npos) << counts;
  EXPECT_NE(counts.find("\"ServiceChecks\": {\"Flushes\":[3,"), std::string::npos) << counts;
  EXPECT_NE(counts.find("\"Events\": {\"Flushes\":[1,"), std::string::npos) << counts;
}

}  // namespace
}  // namespace kelvane::aggregator
