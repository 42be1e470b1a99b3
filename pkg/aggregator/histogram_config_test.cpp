/*
 * Checks which percentiles and aggregates new histograms get from configured values, and how many
 * log messages bad values cause. The fixture gives each test a fresh log recorder and
 * configuration. InitHistogramConfig then changes settings that outlive the test, so TearDown puts
 * them back.
 */
#include "pkg/aggregator/histogram_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/metrics/samplers.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::aggregator {
namespace {

class HistogramConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "info");
    cfg_ = config::NewConfig("kelvane", "KEL", std::nullopt);
  }
  void TearDown() override {
    metrics::ResetHistogramConfig();
    log::logtest::ResetForTest();
  }

  std::shared_ptr<log::logtest::Recorder> rec_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(HistogramConfigTest, Forms) {
  // `want` holds whole percents in ascending order. In the "texts" case 0.5 becomes 50 and 0.999
  // is rounded up to 100, while "abc" and "1.5" are skipped with one message each.
  struct Case {
    const char* name;
    config::Value percentiles;
    std::vector<int64_t> want;
    size_t messages;
  } cases[] = {
      {"unset", config::Value(), {95}, 0},
      {"texts", config::Value(config::StringList{"0.5", "abc", "1.5", "0.999"}), {50, 100}, 2},
      {"numbers", config::Value(cascara::List{0.99, 0.5}), {50, 99}, 0},
      {"one text", config::Value("0.75"), {75}, 0},
      {"map", config::Value(cascara::Map{{"a", 1}}), {}, 1},
      {"list with a list", config::Value(cascara::List{config::Value(cascara::List{0.5})}), {}, 1},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps messages of earlier cases out of the count.
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::logtest::ResetForTest();
    log::SetupLogger(rec_, "info");
    cfg_ = config::NewConfig("kelvane", "KEL", std::nullopt);
    if (!c.percentiles.IsNone()) cfg_->Set("histogram_percentiles", c.percentiles);
    InitHistogramConfig(*cfg_);
    auto got = metrics::CurrentHistogramConfig();
    EXPECT_EQ(got.percentiles, c.want) << c.name;
    // No case sets histogram_aggregates, so even a bad percentile value must leave the default
    // aggregates alone.
    EXPECT_EQ(got.aggregates, metrics::DefaultHistogramAggregates()) << c.name;
    EXPECT_EQ(rec_->Messages().size(), c.messages) << c.name;
  }
  // rec_ is still the last case's recorder, so this reads the message for the list within a list.
  EXPECT_TRUE(rec_->Messages()[0].starts_with("Could not Unmarshal histogram configuration: ")) << rec_->Messages()[0];
}

TEST_F(HistogramConfigTest, AggregatesReachNewHistograms) {
  cfg_->Set("histogram_aggregates", config::StringList{"min", "sum"});
  cfg_->Set("histogram_percentiles", config::StringList{"0.5"});
  InitHistogramConfig(*cfg_);
  auto h = metrics::NewHistogram(10);
  metrics::MetricSample s;
  s.Value = 4;
  h.addSample(s, 1);
  auto r = h.flush(10);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> suffixes;
  for (const auto& serie : *r) suffixes.push_back(serie.NameSuffix);
  // The order counts too: the aggregates come first, then the percentile, with 0.5 shown as 50.
  EXPECT_EQ(suffixes, (std::vector<std::string>{".min", ".sum", ".50percentile"}));
}

}  // namespace
}  // namespace kelvane::aggregator
