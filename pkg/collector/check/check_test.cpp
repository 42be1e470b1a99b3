#include "pkg/collector/check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/collector/check/check_testutil.h"
#include "pkg/collector/check/stats.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::collector::check {
namespace {

TEST(CheckID, BuildID) {
  struct Case {
    const char* check;
    const char* instance;
    const char* init;
    const char* want;
  } cases[] = {
      {"cpu", "", "", "cpu:cbf29ce484222325"},  // the hash of no bytes
      {"http", "name: foo\n", "", "http:foo:781c6e9e1f57d56c"},
      {"http", "name: foo", "", "http:foo:dcb7bd28f86be602"},  // the bytes as stored, no newline added,
  };
  for (const auto& c : cases) EXPECT_EQ(BuildID(c.check, c.instance, c.init), c.want) << c.instance;
}

TEST(CheckID, TextsAreOneStream) {
  EXPECT_EQ(BuildID("x", "a: 1\n", ""), BuildID("x", "", "a: 1\n"));
  EXPECT_NE(BuildID("x", "a: 1\n", ""), BuildID("x", "a:  1\n", ""));
  // Same texts under another name: only the name part differs.
  EXPECT_EQ(BuildID("x", "a: 1\n", "").substr(2), BuildID("y", "a: 1\n", "").substr(2));
}

TEST(CheckID, NamespaceAndInvalidInstance) {
  const std::string ns = BuildID("redis", "namespace: prod\n", "");
  EXPECT_THAT(ns, ::testing::StartsWith("redis:prod:"));

  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  const std::string bad = BuildID("redis", "name: [oops\n", "");
  EXPECT_EQ(std::count(bad.begin(), bad.end(), ':'), 1) << bad;
  bool logged = false;
  for (const auto& m : rec->Messages()) logged |= m.starts_with("invalid instance section: ");
  EXPECT_TRUE(logged);
  log::logtest::ResetForTest();
}

TEST(CheckID, HashWithoutLeadingZeros) {
  // Search a short instance text whose hash has a zero top nibble: the ID
  // then has fewer than 16 hex digits.
  for (int i = 0; i < 100000; ++i) {
    const std::string inst = "k: " + std::to_string(i);
    const ID id = BuildID("c", inst, "");
    if (id.size() < std::string("c:").size() + 16) {
      EXPECT_NE(id[2], '0') << id;
      return;
    }
  }
  FAIL() << "no short hash found";
}

TEST(CheckID, IDToCheckName) {
  EXPECT_EQ(IDToCheckName("cpu"), "cpu");
  EXPECT_EQ(IDToCheckName("http:foo:781c6e9e1f57d56c"), "http");
  EXPECT_EQ(IDToCheckName(""), "");
}

TEST(CheckJMX, IsJMXInstance) {
  struct Case {
    const char* check;
    const char* instance;
    const char* init;
    bool want;
  } cases[] = {
      {"tomcat", "loader: python\n", "", true},
      {"foo", "loader: python\nis_jmx: true\n", "", false},
      {"foo", "loader: 5\nis_jmx: true\n", "", true},
      {"foo", "loader: jmx\n", "", true},
      {"foo", "is_jmx: true\n", "", true},
      {"foo", "is_jmx: \"true\"\n", "", false},
      {"foo", "- a\n", "is_jmx: true\n", false},  // instance not a map
      {"foo", "", "loader: jmx\n", true},
      {"foo", "", "is_jmx: true\n", true},
      {"foo", "", "loader: core\nis_jmx: true\n", false},
      {"foo", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJMXInstance(c.check, c.instance, c.init), c.want) << c.check << " / " << c.instance << " / " << c.init;
  }
}

TEST(CheckJMX, CollectDefaultMetrics) {
  integration::Config cfg;
  cfg.Name = "foo";
  cfg.Instances = {"host: a\n", "is_jmx: true\n"};
  cfg.InitConfig = "collect_default_metrics: true\n";
  EXPECT_TRUE(IsJMXConfig(cfg));
  EXPECT_TRUE(CollectDefaultMetrics(cfg));
  cfg.InitConfig = "collect_default_metrics: \"true\"\n";
  EXPECT_FALSE(CollectDefaultMetrics(cfg));
  cfg.Instances = {"host: a\n"};
  cfg.InitConfig = "collect_default_metrics: true\n";
  EXPECT_FALSE(CollectDefaultMetrics(cfg));
}

TEST(CheckRetry, BailsOutAfterFastRetryableFailures) {
  int calls = 0;
  auto err = Retry(std::chrono::hours(1), 3, [&] {
    ++calls;
    return NewRetryableError(util::Error("conn refused"));
  }, "db");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.message(), "bail out from db, max retries reached, last error: conn refused");
}

TEST(CheckRetry, OtherErrorsAndSuccess) {
  int calls = 0;
  auto err = Retry(std::chrono::hours(1), 3, [&] {
    ++calls;
    return util::Error("fatal");
  }, "db");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "fatal");

  calls = 0;
  err = Retry(std::chrono::hours(1), 3, [&] {
    return ++calls < 3 ? NewRetryableError(util::Error("again")) : util::Error();
  }, "db");
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 3);
}

TEST(CheckRetry, SlowFailuresResetTheCount) {
  // With a zero retry duration every failure counts as slow: the count is
  // reset each time, so only the callback decides when to stop.
  int calls = 0;
  auto err = Retry(util::Duration::zero(), 2, [&] {
    return ++calls < 10 ? NewRetryableError(util::Error("slow")) : util::Error("done");
  }, "db");
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(err.message(), "done");
}

class StatsTest : public ::testing::Test {
 protected:
  FakeCheck chk_{"http", std::chrono::seconds(15), "http:foo:1"};
};

TEST_F(StatsTest, ExecutionTimeRing) {
  auto s = NewStats(chk_);
  EXPECT_EQ(s->CheckID, "http:foo:1");
  for (int i = 1; i <= 3; ++i) s->Add(std::chrono::milliseconds(i * 10), {}, {}, NewSenderStats());
  EXPECT_EQ(s->AverageExecutionTime, 20);  // (10+20+30)/3
  for (int i = 4; i <= 33; ++i) s->Add(std::chrono::milliseconds(i * 10), {}, {}, NewSenderStats());
  EXPECT_EQ(s->TotalRuns, 33u);
  EXPECT_EQ(s->ExecutionTimes[0], 330);  // run 33 in slot 0
  EXPECT_EQ(s->ExecutionTimes[1], 20);   // run 2 in slot 1
  // Runs 2..33: (20 + 330) * 32 / 2 / 32.
  EXPECT_EQ(s->AverageExecutionTime, 175);
  s->Add(std::chrono::nanoseconds(999'999), {}, {}, NewSenderStats());
  EXPECT_EQ(s->LastExecutionTime, 0);
}

TEST_F(StatsTest, ErrorsWarningsAndSenderCounts) {
  auto s = NewStats(chk_);
  SenderStats ss;
  ss.MetricSamples = 5;
  ss.Events = 2;
  ss.EventPlatformEvents = {{"dbm-samples", 3}, {"custom", 1}};
  s->Add(std::chrono::milliseconds(1), util::Error("boom"), {util::Error("w1"), util::Error("w2")}, ss);
  EXPECT_EQ(s->TotalErrors, 1u);
  EXPECT_EQ(s->LastError, "boom");
  EXPECT_EQ(s->LastSuccessDate, 0);
  EXPECT_EQ(s->TotalWarnings, 2u);
  EXPECT_EQ(*s->LastWarnings, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(s->EventPlatformEvents.at("Database Monitoring Query Samples"), 3);
  EXPECT_EQ(s->EventPlatformEvents.at("custom"), 1);

  SenderStats none;
  none.EventPlatformEvents = {{"dbm-samples", 4}};
  s->Add(std::chrono::milliseconds(1), {}, {}, none);
  EXPECT_EQ(s->LastError, "");
  EXPECT_GT(s->LastSuccessDate, 0);
  EXPECT_TRUE(s->LastWarnings->empty());
  EXPECT_EQ(s->MetricSamples, 5);  // a run without samples keeps the last count
  EXPECT_EQ(s->TotalMetricSamples, 5u);
  EXPECT_EQ(s->EventPlatformEvents.at("Database Monitoring Query Samples"), 4);
  EXPECT_EQ(s->TotalEventPlatformEvents.at("Database Monitoring Query Samples"), 7);
  EXPECT_EQ(s->EventPlatformEvents.at("custom"), 1);  // not reported this run: kept
}

TEST_F(StatsTest, JSONFieldNames) {
  auto s = NewStats(chk_);
  auto j = nlohmann::ordered_json::parse(s->JSON());
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "CheckName", "CheckVersion", "CheckConfigSource", "CheckID", "TotalRuns", "TotalErrors",
                      "TotalWarnings", "MetricSamples", "Events", "ServiceChecks", "TotalMetricSamples", "TotalEvents",
                      "TotalServiceChecks", "EventPlatformEvents", "TotalEventPlatformEvents", "ExecutionTimes",
                      "AverageExecutionTime", "LastExecutionTime", "LastSuccessDate", "LastError", "LastWarnings",
                      "UpdateTimestamp"}));
  EXPECT_EQ(j["ExecutionTimes"].size(), 32u);
  EXPECT_TRUE(j["LastWarnings"].is_null());
}

TEST(CheckEventPlatform, Translate) {
  auto out = TranslateEventPlatformEventTypes(
      R"({"Flush": 3, "EventPlatformEvents": {"dbm-metrics": 2, "other": 1}})");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            R"({"EventPlatformEvents":{"Database Monitoring Query Metrics":2,"other":1},)"
            R"("EventPlatformEventsErrors":{},"Flush":3})");

  auto none = TranslateEventPlatformEventTypes(R"({"a": 1})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, R"({"EventPlatformEvents":{},"EventPlatformEventsErrors":{},"a":1})");

  EXPECT_FALSE(TranslateEventPlatformEventTypes("[1]").has_value());
  EXPECT_FALSE(TranslateEventPlatformEventTypes(R"({"EventPlatformEvents": 5})").has_value());
}

}  // namespace
}  // namespace kelvane::collector::check
