/*
 * Tests the in-place repair of spans, trace chunks and grouped stats, and the shortening of long
 * span texts. Most cases start from a well-formed span, break one thing, then check the resulting
 * span and the counter that records the reason. A returned error means the chunk or span was
 * refused, while a repair returns none and is at most counted. The counters are created fresh for
 * each case, so the expected values are absolute, not differences.
 */
#include "pkg/trace/traceutil/normalize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/clock.h"

namespace kelvane::trace::traceutil {
namespace {

// In nanoseconds and well after the year 2000, so the start date itself needs no repair. It leaves
// 9223372036854775807 - 1700000000000000000 = 7523372036854775807 as the largest duration whose
// end still fits in int64_t.
constexpr int64_t kStart = 1700000000LL * 1000000000LL;

// The fields are already in normal form, so a case that changes one of them sees the repair of
// that one alone. The IDs are parameters because the chunk tests need zero, repeated and differing
// ones.
std::unique_ptr<pb::Span> Valid(uint64_t trace = 1, uint64_t id = 2) {
  auto s = std::make_unique<pb::Span>();
  s->TraceID = trace;
  s->SpanID = id;
  s->ParentID = 0;
  s->Service = "web";
  s->Name = "http.request";
  s->Resource = "GET /";
  s->Start = kStart;
  s->Duration = 1000;
  return s;
}

TEST(NormalizeTraceTest, RefusedChunks) {
  struct Case {
    std::string name;
    std::function<void(pb::Trace&)> build;
    std::string errPrefix;
    // A pointer to member lets a row name the counter it expects; the loop applies it to that
    // case's own counters object.
    std::atomic<int64_t> TracesDroppedCounters::*counter;
  };
  const Case cases[] = {
      {"empty", [](pb::Trace&) {}, "trace is empty (reason:empty_trace)", &TracesDroppedCounters::EmptyTrace},
      {"first trace id zero",
       [](pb::Trace& t) {
         // This chunk breaks two rules: its first trace ID is zero and its second span has another
         // trace ID. The row expects the zero ID to be reported, which fixes the precedence of the
         // two checks.
         t.push_back(Valid(0, 1));
         t.push_back(Valid(5, 2));
       },
       "TraceID is zero (reason:trace_id_zero)", &TracesDroppedCounters::TraceIDZero},
      {"span id zero", [](pb::Trace& t) { t.push_back(Valid(1, 0)); }, "SpanID is zero (reason:span_id_zero)",
       &TracesDroppedCounters::SpanIDZero},
      {"foreign span",
       [](pb::Trace& t) {
         t.push_back(Valid(1, 1));
         t.push_back(Valid(2, 2));
       },
       "trace has foreign span (reason:foreign_span", &TracesDroppedCounters::ForeignSpan},
  };
  for (const auto& c : cases) {
    NormalizeCounters counters;
    pb::Trace t;
    c.build(t);
    auto err = NormalizeTrace(counters, "go", t);
    ASSERT_TRUE(err) << c.name;
    // A search from the back limited to position 0 can match only at the start, so this is a
    // prefix test. The foreign span row leaves its parenthesis open, so the text after the reason
    // is not compared.
    EXPECT_EQ(err.message().rfind(c.errPrefix, 0), 0u) << c.name << ": " << err.message();
    EXPECT_EQ((counters.TracesDropped.*(c.counter)).load(), 1) << c.name;
  }
}

// Repair goes span by span and is not undone on refusal: the first span already has its fallback
// service when the second one ends the walk, and the second keeps its empty service.
TEST(NormalizeTraceTest, ForeignSpanLeavesEarlierSpansRepaired) {
  NormalizeCounters counters;
  pb::Trace t;
  t.push_back(Valid(1, 1));
  t[0]->Service = "";
  t.push_back(Valid(2, 2));
  t[1]->Service = "";
  ASSERT_TRUE(NormalizeTrace(counters, "", t));
  EXPECT_EQ(t[0]->Service, "unnamed-service");
  EXPECT_EQ(t[1]->Service, "");
}

TEST(NormalizeTraceTest, DuplicateSpanIDsKeepTheChunk) {
  NormalizeCounters counters;
  pb::Trace t;
  t.push_back(Valid(1, 3));
  t.push_back(Valid(1, 3));
  t.push_back(Valid(1, 3));
  EXPECT_FALSE(NormalizeTrace(counters, "", t));
  // The first span with ID 3 is the original; only the two that repeat it count.
  EXPECT_EQ(counters.SpansMalformed.DuplicateSpanID.load(), 2);
}

TEST(NormalizeSpanTest, Repairs) {
  using M = SpansMalformedCounters;
  struct Case {
    std::string name;
    std::function<void(pb::Span&)> mutate;
    std::function<void(const pb::Span&)> check;
    std::atomic<int64_t> M::*counter;  // null: none counted
  };
  // Start plus duration one past the int64_t maximum resets the duration to 0, while a sum exactly
  // at the maximum is kept. The long type has 99 bytes plus two two-byte characters, and keeps 99
  // because one more byte would split the first "é". A parent ID is cleared when it equals both
  // span and trace ID (all 9); with trace ID 1 and span ID 2, a parent of 2 stays.
  const Case cases[] = {
      {"empty service with language", [](pb::Span& s) { s.Service = ""; },
       [](const pb::Span& s) { EXPECT_EQ(s.Service, "unnamed-python-service"); }, &M::ServiceEmpty},
      {"long service", [](pb::Span& s) { s.Service = std::string(501, 's'); },
       [](const pb::Span& s) { EXPECT_EQ(s.Service.size(), 500u); }, &M::ServiceTruncate},
      {"invalid service", [](pb::Span& s) { s.Service = "???"; },
       [](const pb::Span& s) { EXPECT_EQ(s.Service, "unnamed-python-service"); }, &M::ServiceInvalid},
      {"empty name", [](pb::Span& s) { s.Name = ""; },
       [](const pb::Span& s) { EXPECT_EQ(s.Name, "unnamed_operation"); }, &M::SpanNameEmpty},
      {"long name", [](pb::Span& s) { s.Name = std::string(600, 'n'); },
       [](const pb::Span& s) { EXPECT_EQ(s.Name.size(), 500u); }, &M::SpanNameTruncate},
      {"invalid name", [](pb::Span& s) { s.Name = "42"; },
       [](const pb::Span& s) { EXPECT_EQ(s.Name, "unnamed_operation"); }, &M::SpanNameInvalid},
      {"empty resource", [](pb::Span& s) { s.Resource = ""; },
       [](const pb::Span& s) { EXPECT_EQ(s.Resource, "http.request"); }, &M::ResourceEmpty},
      {"negative duration", [](pb::Span& s) { s.Duration = -5; }, [](const pb::Span& s) { EXPECT_EQ(s.Duration, 0); },
       &M::InvalidDuration},
      {"overflowing duration", [](pb::Span& s) { s.Duration = std::numeric_limits<int64_t>::max() - kStart + 1; },
       [](const pb::Span& s) { EXPECT_EQ(s.Duration, 0); }, &M::InvalidDuration},
      {"largest duration that fits", [](pb::Span& s) { s.Duration = std::numeric_limits<int64_t>::max() - kStart; },
       [](const pb::Span& s) { EXPECT_EQ(s.Duration, std::numeric_limits<int64_t>::max() - kStart); }, nullptr},
      {"start before 2000",
       [](pb::Span& s) {
         s.Start = 0;
         s.Duration = 1000;
       },
       [](const pb::Span& s) {
         // The clock is read after the repair, so a start of "then - 1000" cannot exceed now -
         // 1000 unless the clock steps back. The lower bound allows 60 seconds for a slow run.
         const int64_t now = util::Now().time_since_epoch().count();
         EXPECT_LE(s.Start, now - 1000);
         EXPECT_GT(s.Start, now - 1000 - 60'000'000'000LL);
       },
       &M::InvalidStartDate},
      {"long type", [](pb::Span& s) { s.Type = std::string(99, 't') + "éé"; },
       [](const pb::Span& s) { EXPECT_EQ(s.Type, std::string(99, 't')); }, &M::TypeTruncate},
      {"env normalised", [](pb::Span& s) { SetMeta(s, "env", "Prod Env"); },
       [](const pb::Span& s) { EXPECT_EQ(GetMeta(s, "env"), "prod_env"); }, nullptr},
      {"status 600", [](pb::Span& s) { SetMeta(s, "http.status_code", "600"); },
       [](const pb::Span& s) { EXPECT_FALSE(GetMeta(s, "http.status_code")); }, &M::InvalidHTTPStatusCode},
      {"status 99", [](pb::Span& s) { SetMeta(s, "http.status_code", "99"); },
       [](const pb::Span& s) { EXPECT_FALSE(GetMeta(s, "http.status_code")); }, &M::InvalidHTTPStatusCode},
      {"status with space", [](pb::Span& s) { SetMeta(s, "http.status_code", " 404"); },
       [](const pb::Span& s) { EXPECT_FALSE(GetMeta(s, "http.status_code")); }, &M::InvalidHTTPStatusCode},
      {"status 404", [](pb::Span& s) { SetMeta(s, "http.status_code", "404"); },
       [](const pb::Span& s) { EXPECT_EQ(GetMeta(s, "http.status_code"), "404"); }, nullptr},
      {"self parent", [](pb::Span& s) { s.ParentID = s.TraceID = s.SpanID = 9; },
       [](const pb::Span& s) { EXPECT_EQ(s.ParentID, 0u); }, nullptr},
      {"parent is own span id only", [](pb::Span& s) { s.ParentID = s.SpanID; },
       [](const pb::Span& s) { EXPECT_EQ(s.ParentID, s.SpanID); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizeCounters counters;
    auto s = Valid();
    c.mutate(*s);
    ASSERT_FALSE(NormalizeSpan(counters, "python", *s));
    c.check(*s);
    // Rows with a null counter check the span only.
    if (c.counter) {
      EXPECT_EQ((counters.SpansMalformed.*(c.counter)).load(), 1);
    }
  }
}

TEST(TruncateTest, Span) {
  pb::Span s;
  s.Resource = std::string(5000, 'r');
  Truncate(s);
  EXPECT_EQ(s.Resource.size(), 5000u);
  // 4999 + 2 = 5001 bytes, one over the default limit. A cut at 5000 would split the "é", so the
  // whole character goes.
  s.Resource = std::string(4999, 'r') + "é";
  Truncate(s);
  EXPECT_EQ(s.Resource, std::string(4999, 'r'));

  // One byte over each limit: a 201-byte key becomes 200 bytes plus "...", and a 25001-byte value
  // becomes 25000 + 3 = 25003 bytes. The entry moves to the shortened key, so the long one is no
  // longer found.
  const std::string longKey = std::string(201, 'k');
  SetMeta(s, longKey, "v");
  SetMeta(s, "big", std::string(25001, 'v'));
  SetMeta(s, "short", "x");
  SetMetric(s, longKey, 3);
  Truncate(s);
  EXPECT_FALSE(GetMeta(s, longKey));
  EXPECT_EQ(GetMeta(s, std::string(200, 'k') + "..."), "v");
  EXPECT_EQ(GetMeta(s, "big")->size(), 25003u);
  EXPECT_EQ(GetMeta(s, "short"), "x");
  EXPECT_EQ(GetMetric(s, std::string(200, 'k') + "..."), 3);
  EXPECT_FALSE(GetMetric(s, longKey));
}

TEST(NormalizeStatsGroupTest, Repairs) {
  pb::ClientGroupedStats g;
  g.Name = "";
  g.Service = "";
  g.Resource = "";
  // The empty resource ends up equal to the repaired name, not to the empty one it came with.
  NormalizeStatsGroup(g, "ruby");
  EXPECT_EQ(g.Name, "unnamed_operation");
  EXPECT_EQ(g.Service, "unnamed-ruby-service");
  EXPECT_EQ(g.Resource, "unnamed_operation");
}

}  // namespace
}  // namespace kelvane::trace::traceutil
