/*
 * Checks which samples are refused, what a flush returns, how contexts expire, and what reaches
 * the telemetry. The telemetry is shared by the whole process and is not reset between tests, so
 * counters are compared as growth since SetUp, while gauges, which each publication overwrites,
 * are compared as they stand. Times are plain numbers passed in by the tests, so no test waits for
 * a deadline. The last test covers the published sketch series variables and needs no fixture.
 */
#include "pkg/metrics/context_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/metrics/check_metrics_telemetry.h"
#include "pkg/metrics/sketch_series_expvars.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/strfmt.h"

namespace kelvane::metrics {
namespace {

// Name and raw value are the same in every sample: the tests tell contexts apart by the key given
// to AddSample alone.
MetricSample S(MetricType type, double value) {
  MetricSample s;
  s.Name = "m";
  s.Mtype = type;
  s.Value = value;
  s.RawValue = "x";
  return s;
}

class ContextMetricsTest : public ::testing::Test {
 protected:
  // The recorder goes in after the reset, so that it holds only this test's messages. The snapshot
  // is the baseline that Delta subtracts.
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
    before_ = CheckMetricsTlm().Snapshot();
  }
  void TearDown() override { log::logtest::ResetForTest(); }

  // Growth of a counter since SetUp, indexed [sum, true, false].
  static std::vector<int64_t> Delta(const int64_t (&now)[3], const int64_t (&then)[3]) {
    return {now[0] - then[0], now[1] - then[1], now[2] - then[2]};
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
  CheckMetricsTelemetry::Counts before_;
};

TEST_F(ContextMetricsTest, RefusedSamplesCreateNoSampler) {
  struct Case {
    MetricSample sample;
    std::string error;
    bool logged;
  } cases[] = {
      {S(MetricType::Gauge, std::numeric_limits<double>::infinity()), "sample with value '+Inf'", false},
      {S(MetricType::Gauge, std::nan("")), "sample with value 'NaN'", false},
      {S(MetricType::Distribution, 1), "unknown sample metric type: Distribution", true},
      {S(static_cast<MetricType>(42), 1), "unknown sample metric type: 42", true},
  };
  // A new ContextMetrics for each case, so that an empty table speaks for that case alone.
  for (const auto& c : cases) {
    ContextMetrics cm;
    auto err = cm.AddSample(1, c.sample, 10, 10, nullptr);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(cm.empty()) << c.error;
    auto msgs = rec_->Messages();
    // The recorder is not cleared between cases, so only the last message is compared with the
    // expected error.
    EXPECT_EQ(!msgs.empty() && msgs.back() == c.error, c.logged) << c.error;
  }
}

TEST_F(ContextMetricsTest, RefusedSampleLeavesStateUnchanged) {
  ContextMetrics cm;
  ASSERT_FALSE(cm.AddSample(1, S(MetricType::Gauge, 3), 10, 10, nullptr));
  // An Error converts to true when it holds one: here the sample must be refused, above it must be
  // accepted.
  EXPECT_TRUE(cm.AddSample(1, S(MetricType::Gauge, std::nan("")), 11, 10, nullptr));
  auto f = cm.Flush(20);
  ASSERT_EQ(f.series.size(), 1u);
  // Still the 3 of the first sample, untouched by the refused one.
  EXPECT_EQ(f.series[0].Points[0].Value, 3);
}

TEST_F(ContextMetricsTest, FlushSetsKeysAndKeepsRealErrors) {
  ContextMetrics cm;
  AddSampleTelemetry tlm;
  ASSERT_FALSE(cm.AddSample(1, S(MetricType::Gauge, 5), 10, 10, &tlm));
  ASSERT_FALSE(cm.AddSample(2, S(MetricType::Count, 2), 10, 10, &tlm));
  ASSERT_FALSE(cm.AddSample(3, S(MetricType::Rate, 1), 10, 10, &tlm));  // one sample: nothing to report
  auto rate = S(MetricType::Rate, 1);
  ASSERT_FALSE(cm.AddSample(4, rate, 10, 10, &tlm));
  ASSERT_FALSE(cm.AddSample(4, rate, 10, 10, &tlm));  // same time stamp: an error at flush
  // A sample of another type under an existing key goes to the existing sampler.
  ASSERT_FALSE(cm.AddSample(1, S(MetricType::Count, 7), 11, 10, &tlm));

  auto f = cm.Flush(20);
  // A set of key and value pairs, so that the order in which the table is walked does not matter.
  std::set<std::pair<ckey::ContextKey, double>> got;
  for (const auto& s : f.series) got.insert({s.ContextKey, s.Points[0].Value});
  // Key 1 reports 7 because its gauge took the later Count sample as its newest value. Keys 3 and
  // 4 give no series.
  EXPECT_EQ(got, (std::set<std::pair<ckey::ContextKey, double>>{{1, 7}, {2, 2}}));
  // Only key 4 is listed: the lone rate sample under key 3 ends in a NoSerieError, which FlushInto
  // leaves out.
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors.at(4).message(), "Rate was sampled twice at the same timestamp, can't compute a rate");
  EXPECT_EQ(cm.size(), 4u);  // samplers stay

  auto now = CheckMetricsTlm().Snapshot();
  // Six samples made four samplers: the gauge and the count are stateless, the two rates stateful.
  EXPECT_EQ(Delta(now.created, before_.created), (std::vector<int64_t>{4, 2, 2}));
  std::string text = telemetry::DefaultRegistry().Gather();
  EXPECT_NE(text.find("# HELP check_metrics__created_total Count of new check metrics added"), std::string::npos);
  // The exported text carries the process-wide total, so it is matched against the snapshot and
  // not against the growth.
  EXPECT_NE(text.find(util::Sprintf("check_metrics__created_total{stateful=\"sum\"} %d", now.created[0])),
            std::string::npos)
      << text;
}

TEST_F(ContextMetricsTest, ExpireOffChangesNothing) {
  CheckMetrics cm(false, 90000);
  ASSERT_FALSE(cm.AddSample(1, S(MetricType::Gauge, 1), 10, 1, nullptr));
  ASSERT_FALSE(cm.AddSample(2, S(MetricType::Rate, 1), 10, 1, nullptr));
  std::vector<ckey::ContextKey> keys{1, 2};
  // One stateless and one stateful key, so that both branches of Expire would show: a removal for
  // key 1, a deadline for key 2.
  cm.Expire(keys, 1000);
  EXPECT_EQ(cm.metrics().size(), 2u);
  EXPECT_TRUE(cm.deadlines().empty());
}

TEST_F(ContextMetricsTest, ExpireRemovesStatelessAndWaitsForStateful) {
  CheckMetrics cm(true, 90000);
  ASSERT_FALSE(cm.AddSample(1, S(MetricType::Gauge, 1), 10, 1, nullptr));
  ASSERT_FALSE(cm.AddSample(2, S(MetricType::Rate, 1), 10, 1, nullptr));
  ASSERT_FALSE(cm.AddSample(3, S(MetricType::MonotonicCount, 1), 10, 1, nullptr));
  std::vector<ckey::ContextKey> keys{1, 2, 3, 99};  // 99 has no sampler: skipped
  cm.Expire(keys, 1000);
  EXPECT_FALSE(cm.metrics().Contains(1));
  // Expired at 1000 with a timeout of 90000 seconds: 1000 + 90000 = 91000.
  EXPECT_EQ(cm.deadlines().at(2), 91000);
  EXPECT_EQ(cm.deadlines().at(3), 91000);

  // A context reporting again cancels its deadline and keeps its state.
  ASSERT_FALSE(cm.AddSample(3, S(MetricType::MonotonicCount, 4), 20, 1, nullptr));
  EXPECT_FALSE(cm.deadlines().contains(3));

  cm.RemoveExpired(91000);  // not below the deadline yet
  EXPECT_TRUE(cm.metrics().Contains(2));
  cm.RemoveExpired(91001);
  EXPECT_FALSE(cm.metrics().Contains(2));
  EXPECT_TRUE(cm.deadlines().empty());
  // Key 3 is left, since its new sample cancelled the deadline before RemoveExpired ran.
  EXPECT_EQ(cm.metrics().size(), 1u);

  auto now = CheckMetricsTlm().Snapshot();
  // Keys 2 and 3 count as stateful and key 1 as stateless. Key 3 stays counted although it
  // reported again, and key 99 is not counted.
  EXPECT_EQ(Delta(now.expired, before_.expired), (std::vector<int64_t>{3, 2, 1}));
  // Key 1 was removed at once and key 2 after its deadline; key 3 was never removed.
  EXPECT_EQ(Delta(now.removed, before_.removed), (std::vector<int64_t>{2, 1, 1}));
}

TEST_F(ContextMetricsTest, TelemetryAccumulatorCountsWaitingContexts) {
  CheckMetrics a(true, 100);
  CheckMetrics b(true, 100);
  ASSERT_FALSE(a.AddSample(1, S(MetricType::Gauge, 1), 10, 1, nullptr));
  ASSERT_FALSE(a.AddSample(2, S(MetricType::Rate, 1), 10, 1, nullptr));
  ASSERT_FALSE(b.AddSample(3, S(MetricType::Rate, 1), 10, 1, nullptr));
  ASSERT_FALSE(b.AddSample(4, S(MetricType::Set, 1), 10, 1, nullptr));
  std::vector<ckey::ContextKey> keys{3};
  // Only key 3 starts to wait. Key 2, also a rate but in the other check, stays active.
  b.Expire(keys, 10);

  CheckMetricsTelemetryAccumulator acc;
  // Both visits add to the same accumulator, so the gauges cover the two checks together.
  acc.VisitCheckMetrics(a);
  acc.VisitCheckMetrics(b);
  acc.Flush();
  auto now = CheckMetricsTlm().Snapshot();
  // Rates 2 and 3 are stateful; gauge 1 and set 4 are stateless.
  EXPECT_EQ(std::vector<int64_t>(std::begin(now.total), std::end(now.total)), (std::vector<int64_t>{4, 2, 2}));
  EXPECT_EQ(std::vector<int64_t>(std::begin(now.waiting), std::end(now.waiting)), (std::vector<int64_t>{1, 1, 0}));
  // Total minus waiting, slot by slot: 4 - 1, 2 - 1 and 2 - 0.
  EXPECT_EQ(std::vector<int64_t>(std::begin(now.active), std::end(now.active)), (std::vector<int64_t>{3, 1, 2}));
  std::string text = telemetry::DefaultRegistry().Gather();
  // The newline ends the searched value, so that 1 does not also match 10 or 1.5.
  EXPECT_NE(text.find("check_metrics__waiting_metrics{stateful=\"true\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("check_metrics__active_metrics{stateful=\"sum\"} 3\n"), std::string::npos) << text;
}

TEST(SketchSeriesExpvarsTest, PublishedOnce) {
  const auto& vars = SketchSeriesVars();
  vars.PayloadFull->Add(2);
  // A second call must give the same object, with the value added above still in it.
  EXPECT_EQ(&SketchSeriesVars(), &vars);
  auto published = expvar::Get("sketch_series");
  ASSERT_NE(published, nullptr);
  // The whole text is compared, so this holds only while nothing else in the test program adds to
  // these variables first.
  EXPECT_EQ(published->JSON(), R"({"ItemTooBig": 0, "PayloadFull": 2, "UnexpectedItemDrops": 0})");
}

}  // namespace
}  // namespace kelvane::metrics
