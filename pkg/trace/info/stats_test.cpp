#include "pkg/trace/info/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/trace/metrics/metrics.h"
#include "pkg/util/log/logtest.h"

namespace kelvane::trace::info {
namespace {

// Records every count as "name|tag,tag|value".
class Recorder final : public metrics::StatsClient {
 public:
  std::vector<std::string> lines;
  util::Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double) override {
    std::string t;
    for (const auto& s : tags) t += (t.empty() ? "" : ",") + s;
    lines.push_back(std::string(name) + "|" + t + "|" + std::to_string(value));
    return {};
  }
  util::Error Flush() override { return {}; }
  util::Error Gauge(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Histogram(std::string_view, double, const std::vector<std::string>&, double) override { return {}; }
  util::Error Timing(std::string_view, std::chrono::nanoseconds, const std::vector<std::string>&, double) override {
    return {};
  }
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ReceiverStatsTest, PublishNames) {
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  auto old = metrics::SetClientForTest(std::move(rec));
  ReceiverStats rs;
  auto ts = rs.GetTagStats(Tags{.Lang = "go"});
  ts->Stats.TracesReceived += 3;
  ts->Stats.TracesPriorityNone += 1;
  ts->Stats.Dropped.Timeout += 2;
  ts->Stats.Malformed.ServiceEmpty += 1;
  ts->Stats.TracesPerSamplingPriority.CountSamplingPriority(2);
  ts->Stats.TracesPerSamplingPriority.CountSamplingPriority(-1);
  ts->Stats.TracesPerSamplingPriority.CountSamplingPriority(11);   // not counted
  ts->Stats.TracesPerSamplingPriority.CountSamplingPriority(-11);  // not counted
  rs.Publish();
  const auto& l = r->lines;
  EXPECT_TRUE(Has(l, "kelvane.spanhub.receiver.trace|lang:go|3"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.receiver.traces_received|lang:go|3"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.receiver.traces_priority|lang:go,priority:none|1"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.normalizer.traces_dropped|lang:go,reason:timeout|2"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.normalizer.traces_dropped|lang:go,reason:decoding_error|0"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.normalizer.spans_malformed|lang:go,reason:service_empty|1"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.receiver.traces_priority|lang:go,priority:2|1"));
  EXPECT_TRUE(Has(l, "kelvane.spanhub.receiver.traces_priority|lang:go,priority:-1|1"));
  EXPECT_EQ(
      std::count_if(l.begin(), l.end(),
                    [](const std::string& s) { return s.starts_with("kelvane.spanhub.receiver.traces_priority"); }),
      3);
  EXPECT_EQ(ts->WarnString(), "traces_dropped(timeout:2), spans_malformed(service_empty:1)");
  (void)metrics::SetClientForTest(std::move(old));
}

// Tag sets chosen by tracers leave the table once a window passes without
// their traffic; a holder keeps its record alive and usable.
TEST(ReceiverStatsTest, ResetDropsIdleTagSets) {
  ReceiverStats rs;
  for (int i = 0; i < 20000; i++) {
    auto ts = rs.GetTagStats(Tags{.Lang = "lang-" + std::to_string(i)});
    ts->Stats.TracesBytes += 10;
    if (i % 1000 == 999) rs.Reset();
  }
  EXPECT_LE(rs.Size(), 1000u);  // the last window's tag sets only
  rs.Reset();
  EXPECT_EQ(rs.Size(), 0u);

  auto held = rs.GetTagStats(Tags{.Lang = "go"});
  rs.Reset();  // no bytes: gone from the table
  EXPECT_EQ(rs.Size(), 0u);
  held->Stats.TracesReceived += 1;  // still alive
  EXPECT_EQ(held->Stats.TracesReceived.load(), 1);
  auto again = rs.GetTagStats(Tags{.Lang = "go"});
  EXPECT_NE(again.get(), held.get());
}

// Past kMaxTagSets distinct sets, new ones count into the one "other" set,
// each such lookup counted; known sets keep their own records; a reset that
// empties the table makes room again. Accumulating a full table into
// another counts no fold.
TEST(ReceiverStatsTest, DistinctTagSetsAreBounded) {
  ReceiverStats rs;
  for (size_t i = 0; i < kMaxTagSets; i++) {
    rs.GetTagStats(Tags{.Lang = "l" + std::to_string(i)})->Stats.TracesBytes += 1;
  }
  EXPECT_EQ(rs.Folded(), 0u);
  auto first = rs.GetTagStats(Tags{.Lang = "l0"});
  for (int i = 0; i < 120000; i++) {
    rs.GetTagStats(Tags{.Lang = "x", .TracerVersion = std::to_string(i)})->Stats.TracesReceived += 1;
  }
  EXPECT_EQ(rs.Size(), kMaxTagSets + 1);
  EXPECT_EQ(rs.Folded(), 120000u);
  auto other = rs.GetTagStats(OtherTags());
  EXPECT_EQ(other->Stats.TracesReceived.load(), 120000);
  EXPECT_EQ(other->TagList, std::vector<std::string>{"lang:other"});
  EXPECT_EQ(rs.GetTagStats(Tags{.Lang = "l0"}).get(), first.get());
  EXPECT_EQ(rs.Folded(), 120000u);

  ReceiverStats minute;
  minute.Acc(rs);
  EXPECT_EQ(minute.Size(), kMaxTagSets + 1);
  EXPECT_EQ(minute.Folded(), 0u);

  EXPECT_EQ(rs.Reset(), 1u);  // "other" had no bytes
  EXPECT_EQ(rs.Reset(), kMaxTagSets);
  auto fresh = rs.GetTagStats(Tags{.Lang = "x", .TracerVersion = "1"});
  EXPECT_EQ(fresh->TagList, (std::vector<std::string>{"lang:x", "tracer_version:1"}));
}

// A header value past kMaxTagValueBytes is cut to it (never inside a UTF-8
// character) before the lookup: a set holds a bounded number of bytes, values
// that differ only past the bound share one record, every cut value is
// counted and the cuts are logged once, not per request, and published.
TEST(ReceiverStatsTest, LongTagValuesAreCut) {
  const std::string fits(kMaxTagValueBytes, 'a');
  const std::string accent = std::string(kMaxTagValueBytes - 1, 'b') + "\xc3\xa9";  // U+00E9 across the bound
  struct Case {
    const char* name;
    Tags tags;
    Tags want;
    uint64_t cut;
  };
  const Case cases[] = {
      {"within the bound", Tags{.Lang = fits}, Tags{.Lang = fits}, 0},
      {"one byte past it", Tags{.Lang = fits + "z"}, Tags{.Lang = fits}, 1},
      {"a character across it", Tags{.TracerVersion = accent},
       Tags{.TracerVersion = std::string(kMaxTagValueBytes - 1, 'b')}, 1},
      {"five long headers",
       Tags{.Lang = fits + std::string(12000, 'l'),
            .LangVersion = fits + std::string(12000, 'v'),
            .LangVendor = fits + std::string(12000, 'e'),
            .Interpreter = fits + std::string(12000, 'i'),
            .TracerVersion = fits + std::string(12000, 't'),
            .EndpointVersion = "v0.4"},
       Tags{.Lang = fits,
            .LangVersion = fits,
            .LangVendor = fits,
            .Interpreter = fits,
            .TracerVersion = fits,
            .EndpointVersion = "v0.4"},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverStats rs;
    auto ts = rs.GetTagStats(c.tags);
    EXPECT_EQ(ts->Tags, c.want);
    EXPECT_EQ(rs.ValuesCut(), c.cut);
    for (const auto& t : ts->TagList) EXPECT_LE(t.size(), kMaxTagValueBytes + sizeof("endpoint_version:"));
  }

  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "info");
  auto counts = std::make_unique<Recorder>();
  Recorder* r = counts.get();
  auto old = metrics::SetClientForTest(std::move(counts));
  ReceiverStats rs;
  const auto first = rs.GetTagStats(Tags{.TracerVersion = fits + "1"});
  for (int i = 0; i < 999; i++) {
    EXPECT_EQ(rs.GetTagStats(Tags{.TracerVersion = fits + std::to_string(i) + std::string(12000, 'x')}).get(),
              first.get());
  }
  EXPECT_EQ(rs.Size(), 1u);
  EXPECT_EQ(rs.ValuesCut(), 1000u);
  const auto messages = rec->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "Receiver statistics cut tracer header values to 100 bytes: 1 cut since the start, 1 since this was last "
            "logged; the longest of the last request, Zephrel-Meta-Tracer-Version, held 101 bytes");
  rs.Publish();
  rs.Publish();
  EXPECT_EQ(std::count(r->lines.begin(), r->lines.end(), "kelvane.spanhub.receiver.tag_values_cut||1000"), 1);
  (void)metrics::SetClientForTest(std::move(old));
  log::logtest::ResetForTest();
}

TEST(ReceiverStatsTest, AccAddsEverything) {
  ReceiverStats live, minute;
  auto ts = live.GetTagStats(Tags{.Lang = "py"});
  ts->Stats.Dropped.PayloadTooLarge += 4;
  ts->Stats.TracesPerSamplingPriority.CountSamplingPriority(1);
  minute.Acc(live);
  auto m = minute.GetTagStats(Tags{.Lang = "py"});
  EXPECT_EQ(m->Stats.Dropped.PayloadTooLarge.load(), 4);
  EXPECT_EQ(m->Stats.TracesPerSamplingPriority.TagValues(), (std::map<std::string, int64_t>{{"1", 1}}));
}

// What one log round writes: nothing for a table of idle records, "No data
// received" only for a table with no record at all.
TEST(ReceiverStatsTest, LogStatsLines) {
  struct Case {
    const char* name;
    int idleRecords;
    bool busyRecord;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty table", 0, false, {"No data received"}},
      {"only idle records", 2, false, {}},
      {"one busy record",
       1,
       true,
       {"[lang:go] -> traces received: 2, traces filtered: 0, traces amount: 10 bytes, events extracted: 0, "
        "events sampled: 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::logtest::ResetForTest();
    auto rec = std::make_shared<log::logtest::Recorder>();
    log::SetupLogger(rec, "info");
    ReceiverStats rs;
    for (int i = 0; i < c.idleRecords; i++) (void)rs.GetTagStats(Tags{.Lang = "idle" + std::to_string(i)});
    if (c.busyRecord) {
      auto ts = rs.GetTagStats(Tags{.Lang = "go"});
      ts->Stats.TracesReceived += 2;
      ts->Stats.TracesBytes += 10;
    }
    rs.LogStats();
    EXPECT_EQ(rec->Messages(), c.want);
  }
  log::logtest::ResetForTest();
}

// The page's receiver entries carry their warning text, empty when nothing
// was dropped or repaired.
TEST(ReceiverStatsTest, SnapshotCarriesEachEntrysWarning) {
  ReceiverStats rs;
  auto warned = rs.GetTagStats(Tags{.Lang = "go"});
  warned->Stats.TracesBytes += 10;
  warned->Stats.Dropped.DecodingError += 3;
  warned->Stats.Malformed.ServiceEmpty += 1;
  auto clean = rs.GetTagStats(Tags{.Lang = "ruby"});
  clean->Stats.TracesBytes += 10;
  const std::string page = rs.SnapshotJSON();
  EXPECT_NE(page.find(R"("Lang":"go",)"), std::string::npos) << page;
  EXPECT_NE(page.find(R"x("WarnString":"traces_dropped(decoding_error:3), spans_malformed(service_empty:1)"})x"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(R"("WarnString":""})"), std::string::npos) << page;
}

}  // namespace
}  // namespace kelvane::trace::info
