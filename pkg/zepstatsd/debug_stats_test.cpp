/*
 * Drives the debug statistics server with a fake clock and a recorded log, then checks what it
 * counted and logged. The counting loop runs on its own thread, so tests that depend on it switch
 * it on, wait until it blocks on the clock, and only then go on. Results are read back through
 * Stats, Counts, the JSON text and the table made from that text.
 */
#include "pkg/zepstatsd/debug_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::zepstatsd {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z
const util::Time kStart = util::Time(std::chrono::seconds(1700000000));

metrics::MetricSample Sample(std::string name, std::vector<std::string> tags) {
  metrics::MetricSample s;
  s.Name = std::move(name);
  s.Tags = std::move(tags);
  return s;
}

// Pins the time zone to UTC, since the table prints local times, and collects log lines in memory.
// Zone and logger are shared by the whole process, so TearDown resets both; otherwise one test's
// zone would show in the next one's table.
class DebugStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (tz) savedTZ_ = tz;
    hadTZ_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    log::logtest::ResetForTest();
    rec_ = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec_, "debug");
  }
  void TearDown() override {
    log::logtest::ResetForTest();
    if (hadTZ_) {
      ::setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::vector<std::string> Messages(log::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : rec_->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // Polls until a warning arrives or the deadline passes.
  bool WaitForWarning(std::string_view text) const {
    // Measured on the real clock: the warning comes from the loop's thread, and clock_ stands
    // still while this polls.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : Messages(log::LogLevel::Warn)) {
        if (m == text) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // Half a second past a whole second, so the expected times show a fraction: 250 ms later reads
  // 20.75 seconds.
  util::FakeClock clock_{kStart + 500ms};
  std::shared_ptr<log::logtest::Recorder> rec_;
  std::string savedTZ_;
  bool hadTZ_ = false;
};

// The cases fit a strict comparison of the count at idx with the sum of the other four: 5 against
// 4 is a spike, 8 against 8 is not. In the fifth case the large count lies outside idx, so 1
// stands against 8.
TEST(HasSpikeTest, Cases) {
  struct Case {
    metricsCounts counts;
    size_t idx;
    bool want;
  } cases[] = {
      {{1, 1, 1, 1, 5}, 4, true},
      {{2, 2, 2, 2, 8}, 4, false},
      {{3, 0, 0, 0, 0}, 0, true},
      {{0, 0, 0, 0, 0}, 0, false},
      {{5, 1, 1, 1, 1}, 4, false},
      {{0, 0, 9, 0, 0}, 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasSpike(c.counts, c.idx), c.want);
}

TEST_F(DebugStatsTest, SwitchingIsIdempotent) {
  zsdServerDebug d(clock_);
  EXPECT_FALSE(d.Enabled());
  d.DisableMetricsStats();
  EXPECT_THAT(Messages(log::LogLevel::Info), ElementsAre("Disabling ZepStatsD debug metrics stats."));

  d.EnableMetricsStats();
  d.EnableMetricsStats();
  EXPECT_TRUE(d.Enabled());
  // The loop starts on its own thread; without this wait the waiters could be counted before its
  // ticker exists.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_EQ(clock_.Waiters(), 1u);  // one loop, one ticker
  d.DisableMetricsStats();
  EXPECT_FALSE(d.Enabled());
  // Read without polling, so the loop's stopping line must be logged by the time
  // DisableMetricsStats returns.
  std::vector<std::string> debug = Messages(log::LogLevel::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Starting the ZepStatsD debug loop."), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Stopping the ZepStatsD debug loop."), 1);
}

TEST_F(DebugStatsTest, ContextsByNameAndTagSet) {
  zsdServerDebug d(clock_);
  d.storeMetricStats(Sample("ignored", {}));  // off: nothing recorded
  EXPECT_TRUE(d.Stats().empty());

  d.EnableMetricsStats();
  d.storeMetricStats(Sample("m", {"a", "b"}));
  clock_.Add(1s);
  // Order and repeats of tags make no new context: this one counts with {a, b}, while {c} and the
  // name other open two more.
  d.storeMetricStats(Sample("m", {"b", "a", "b"}));
  d.storeMetricStats(Sample("m", {"c"}));
  d.storeMetricStats(Sample("other", {"a", "b"}));
  d.DisableMetricsStats();
  d.storeMetricStats(Sample("m", {"c"}));  // switched off again

  const auto stats = d.Stats();
  ASSERT_EQ(stats.size(), 3u);
  std::map<std::string, metricStat> byText;
  // The map's keys are hashes the test does not predict, so entries are found by name and count;
  // the two contexts of m differ in count, 2 and 1.
  for (const auto& [k, st] : stats) byText[st.Name + "/" + std::to_string(st.Count)] = st;
  ASSERT_TRUE(byText.count("m/2"));
  ASSERT_TRUE(byText.count("m/1"));
  ASSERT_TRUE(byText.count("other/1"));
  // The tags of the last one recorded, without the duplicate.
  const std::string t = byText["m/2"].Tags;
  EXPECT_TRUE(t == "b a" || t == "a b") << t;
  EXPECT_EQ(byText["m/2"].LastSeen, kStart + 1500ms);
  EXPECT_EQ(byText["m/1"].Tags, "c");
}

TEST_F(DebugStatsTest, BoundedNumberOfContexts) {
  zsdServerDebug d(clock_, 2);
  d.EnableMetricsStats();
  d.storeMetricStats(Sample("a", {}));
  d.storeMetricStats(Sample("b", {}));
  d.storeMetricStats(Sample("c", {}));
  d.storeMetricStats(Sample("d", {}));
  // A context already held is still counted at the bound: a twice and b once give the total of 3,
  // while c and d are the 2 dropped.
  d.storeMetricStats(Sample("a", {}));
  d.DisableMetricsStats();
  const auto stats = d.Stats();
  ASSERT_EQ(stats.size(), 2u);
  uint64_t total = 0;
  for (const auto& [k, st] : stats) {
    EXPECT_TRUE(st.Name == "a" || st.Name == "b") << st.Name;
    total += st.Count;
  }
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(d.DroppedContexts(), 2u);
  EXPECT_EQ(Messages(log::LogLevel::Warn).size(), 1u);
}

TEST_F(DebugStatsTest, BurstIsWarnedOnTheSecondChange) {
  zsdServerDebug d(clock_);
  d.EnableMetricsStats();
  ASSERT_TRUE(clock_.BlockUntil(1));
  d.storeMetricStats(Sample("m", {}));
  d.storeMetricStats(Sample("m", {}));
  d.storeMetricStats(Sample("m", {}));
  // The first tick after the first switch-on always ends a second: the
  // three samples against four empty seconds are a burst.
  clock_.Add(100ms);
  EXPECT_TRUE(WaitForWarning(
      "A burst of metrics has been detected by ZepStatSd: here is the last 5 seconds count of metrics: [3 0 0 0 0]"));
  // Wait for the ring to advance, then a tick within the same second
  // changes nothing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t idx = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Seeing the warning does not prove that the loop has moved on, so the index is polled too; a
    // sample stored earlier could land in slot 0.
    d.Counts(&idx);
    if (idx == 1) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(idx, 1u);
  d.storeMetricStats(Sample("m", {}));
  d.DisableMetricsStats();
  // The last sample lands in slot 1, and switching off keeps the ring. One sample against the
  // three in slot 0 is no burst, so the single warning stands.
  EXPECT_EQ(d.Counts(&idx), (metricsCounts{3, 1, 0, 0, 0}));
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(Messages(log::LogLevel::Warn).size(), 1u);
}

TEST_F(DebugStatsTest, JSONAndTable) {
  zsdServerDebug d(clock_);
  EXPECT_EQ(d.GetJSONDebugStats().value(), "{}");
  d.EnableMetricsStats();
  d.storeMetricStats(Sample("web.requests", {"env:prod", "q:\"x\""}));
  d.storeMetricStats(Sample("web.requests", {"env:prod", "q:\"x\""}));
  clock_.Add(250ms);
  d.storeMetricStats(Sample("b", {}));
  d.DisableMetricsStats();

  auto json = d.GetJSONDebugStats();
  ASSERT_TRUE(json.has_value());
  const auto stats = d.Stats();
  ASSERT_EQ(stats.size(), 2u);
  ckey::ContextKey webKey = 0, bKey = 0;
  for (const auto& [k, st] : stats) (st.Name == "b" ? bKey : webKey) = k;
  const std::string web = "\"" + std::to_string(webKey) +
                          "\":{\"name\":\"web.requests\",\"count\":2,\"last_seen\":\"2023-11-14T22:13:20.5Z\","
                          "\"tags\":\"env:prod q:\\\"x\\\"\"}";
  const std::string b = "\"" + std::to_string(bKey) +
                        "\":{\"name\":\"b\",\"count\":1,\"last_seen\":\"2023-11-14T22:13:20.75Z\",\"tags\":\"\"}";
  // Members in text order of the keys.
  const bool webFirst = std::to_string(webKey) < std::to_string(bKey);
  // Text order differs from number order: as text, 10 comes before 9.
  EXPECT_EQ(*json, "{" + (webFirst ? web + "," + b : b + "," + web) + "}");

  auto table = FormatDebugStats(*json);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  const std::string header =
      "Metric                                   | Tags                 | Count      | Last Seen           \n";
  // Columns of 40, 20, 10 and 20 characters, three separators of 3 and the line end: 90 + 9 + 1 =
  // 100.
  ASSERT_EQ(header.size(), 100u);
  EXPECT_EQ(*table, header + std::string(100, '-') + "\n" +
                        "web.requests                             | env:prod q:\"x\"       | 2          | "
                        "2023-11-14 22:13:20.5 +0000 UTC\n"
                        "b                                        |                      | 1          | "
                        "2023-11-14 22:13:20.75 +0000 UTC\n");
}

TEST_F(DebugStatsTest, TableEdgeCases) {
  auto empty = FormatDebugStats("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::string("Metric                                   | Tags                 | Count      | Last "
                                "Seen           \n") +
                        std::string(100, '-') + "\nNo metrics processed yet.");
  EXPECT_FALSE(FormatDebugStats("not json").has_value());
  EXPECT_FALSE(FormatDebugStats("{\"x\":{}}").has_value());
  EXPECT_FALSE(FormatDebugStats("{\"1\":{\"count\":\"many\"}}").has_value());
  // Long fields are padded, never cut.
  const std::string longName(50, 'n');
  // The name has 50 characters for a column of 40, and the count 11 digits for a column of 10 and
  // a value beyond 32 bits. The time is given at +01:00, so 23:13:20 prints as 22:13:20 in UTC.
  auto t = FormatDebugStats("{\"1\":{\"name\":\"" + longName +
                            "\",\"count\":12345678901,\"last_seen\":\"2023-11-14T23:13:20+01:00\",\"tags\":\"\"}}");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_NE(t->find(longName + " |                      | 12345678901 | 2023-11-14 22:13:20 +0000 UTC\n"),
            std::string::npos)
      << *t;
}

// Daylight time holds in July under this rule, so 12:00 UTC prints as 08:00 at -0400, with all
// nine digits of the fraction. TearDown puts the zone back.
TEST_F(DebugStatsTest, TableTimeInALocalZone) {
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  auto t = FormatDebugStats("{\"1\":{\"name\":\"m\",\"count\":1,\"last_seen\":\"2023-07-01T12:00:00.000000001Z\","
                            "\"tags\":\"\"}}");
  ASSERT_TRUE(t.has_value());
  EXPECT_NE(t->find("| 2023-07-01 08:00:00.000000001 -0400 EDT\n"), std::string::npos) << *t;
}

}  // namespace
}  // namespace kelvane::zepstatsd
