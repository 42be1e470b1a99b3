#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "pkg/trace/pb/internal/span_pool.h"
#include "pkg/trace/pb/msgp.h"
#include "pkg/trace/pb/trace.h"

namespace kelvane::trace::pb {
namespace {

using internal::kSpanBatch;

// A span map of the given keys: "service", "resource" and "type" take
// `text`; "meta" and "metrics" take `entries` entries, or nil below 0.
std::string SpanMap(std::initializer_list<std::string_view> keys, std::string_view text, int entries) {
  std::string out;
  msgp::AppendMapHeader(out, static_cast<uint32_t>(keys.size()));
  for (std::string_view k : keys) {
    msgp::AppendString(out, k);
    if (k == "meta" || k == "metrics") {
      if (entries < 0) {
        msgp::AppendNil(out);
        continue;
      }
      msgp::AppendMapHeader(out, static_cast<uint32_t>(entries));
      for (int i = 0; i < entries; ++i) {
        msgp::AppendString(out, "key." + std::to_string(i) + std::string(text));
        if (k == "meta") {
          msgp::AppendString(out, text);
        } else {
          msgp::AppendFloat64(out, i);
        }
      }
    } else if (k == "trace_id" || k == "span_id") {
      msgp::AppendUint(out, 7);
    } else {
      msgp::AppendString(out, text);
    }
  }
  return out;
}

std::string OneTrace(const std::vector<std::string>& spans) {
  std::string out;
  msgp::AppendArrayHeader(out, 1);
  msgp::AppendArrayHeader(out, static_cast<uint32_t>(spans.size()));
  for (const std::string& s : spans) out += s;
  return out;
}

// Records handed back full of other payloads' texts and maps decode as
// records made for the purpose: no field, entry or map is left over, and
// an empty or missing map is absent as in a fresh record.
TEST(SpanPool, RecycledRecordsDecodeAsFreshOnes) {
  const std::string dirty =
      SpanMap({"service", "name", "resource", "trace_id", "span_id", "meta", "metrics", "type"},
              "a text long enough to live on the heap", 12);
  const std::vector<std::string> spans = {
      SpanMap({}, "", 0),
      SpanMap({"meta", "metrics"}, "x", 0),
      SpanMap({"meta", "metrics"}, "y", -1),
      SpanMap({"service"}, "only the service", 0),
      SpanMap({"meta"}, "short", 2),
      SpanMap({"metrics", "meta"}, "another text long enough for the heap", 3),
      SpanMap({"name", "name", "meta", "meta"}, "twice", 1),
  };
  for (int round = 0; round < 3; ++round) {
    {
      Traces t;
      ASSERT_TRUE(UnmarshalMsg(t, OneTrace(std::vector<std::string>(spans.size() * 2, dirty))));
    }  // the records go back to the pool
    Traces t;
    ASSERT_TRUE(UnmarshalMsg(t, OneTrace(spans)));
    ASSERT_EQ(t[0].size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      Span fresh;
      ASSERT_TRUE(fresh.UnmarshalMsg(spans[i]));
      EXPECT_EQ(*t[0][i], fresh) << "span " << i;
      EXPECT_EQ(t[0][i]->Meta.has_value(), fresh.Meta.has_value()) << "span " << i;
      EXPECT_EQ(t[0][i]->Metrics.has_value(), fresh.Metrics.has_value()) << "span " << i;
    }
  }
}

// The dictionary form: a span with no meta and no metrics entries decoded
// into a recycled record has neither map.
TEST(SpanPool, RecycledRecordsInTheDictionaryForm) {
  {
    Traces t;
    ASSERT_TRUE(UnmarshalMsg(t, OneTrace({SpanMap({"meta", "metrics"}, "v", 4)})));
  }
  std::string in;
  msgp::AppendArrayHeader(in, 2);
  msgp::AppendArrayHeader(in, 1);
  msgp::AppendString(in, "svc");
  msgp::AppendArrayHeader(in, 1);
  msgp::AppendArrayHeader(in, 1);
  msgp::AppendArrayHeader(in, 12);
  for (int i = 0; i < 9; ++i) msgp::AppendUint(in, 0);
  msgp::AppendMapHeader(in, 0);
  msgp::AppendMapHeader(in, 0);
  msgp::AppendUint(in, 0);
  Traces t;
  ASSERT_FALSE(UnmarshalMsgDictionary(t, in));
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0].size(), 1u);
  Span want;
  want.Service = want.Name = want.Resource = want.Type = "svc";
  EXPECT_EQ(*t[0][0], want);
  EXPECT_FALSE(t[0][0]->Meta.has_value());
  EXPECT_FALSE(t[0][0]->Metrics.has_value());
}

// Records freed beyond what a thread keeps at hand reach the shared pool,
// where another thread's decoding takes them; records holding much
// storage never do; a release empties the pool.
TEST(SpanPool, SharedBetweenThreadsAndBounded) {
  ReleasePooledSpans();
  const size_t start = PooledSpans();
  // A thread that only frees records keeps two batches at hand.
  std::thread dropper([&] {
    {
      Trace big;
      for (size_t i = 0; i < 4 * kSpanBatch; ++i) {
        auto s = std::make_unique<Span>();
        s->Resource.assign(internal::kMaxPooledSpanBytes + 1, 'r');
        big.push_back(std::move(s));
      }
    }
    EXPECT_EQ(PooledSpans(), start);
    {
      Trace small;
      for (size_t i = 0; i < 4 * kSpanBatch; ++i) small.push_back(std::make_unique<Span>());
    }
    EXPECT_EQ(PooledSpans(), start + 2 * kSpanBatch);
  });
  dropper.join();
  const size_t shared = PooledSpans();
  std::thread other([&] {
    Traces t;
    ASSERT_TRUE(UnmarshalMsg(t, OneTrace(std::vector<std::string>(kSpanBatch, SpanMap({"service"}, "s", 0)))));
    EXPECT_EQ(PooledSpans(), shared - kSpanBatch);
    t.clear();  // kept at hand by this thread, and freed when it ends
  });
  other.join();
  // A thread that decodes for others takes nothing from the pool.
  const size_t before = PooledSpans();
  ASSERT_GE(before, kSpanBatch);
  std::thread receiver([&] {
    DecodeIntoNewSpansOnThisThread();
    Traces t;
    ASSERT_TRUE(UnmarshalMsg(t, OneTrace(std::vector<std::string>(kSpanBatch, SpanMap({"service"}, "s", 0)))));
    EXPECT_EQ(PooledSpans(), before);
  });
  receiver.join();
  ReleasePooledSpans();
  EXPECT_EQ(PooledSpans(), 0u);
}

std::set<const Span*> Records(const Traces& t) {
  std::set<const Span*> out;
  for (const Trace& tr : t) {
    for (const SpanPtr& s : tr) out.insert(s.get());
  }
  return out;
}

// A thread that decodes into recycled records (a worker) keeps a payload's
// worth of the records it frees and decodes its next payload into those
// same records, not into records from the shared pool; only what it frees
// beyond that reaches the pool, and once it gives back its hand (idle) its
// next payload comes from the pool again.
TEST(SpanPool, DecodingThreadRefillsItsOwnRecords) {
  using internal::kDecoderHandSpans;
  std::thread worker([] {
    ReleasePooledSpans();
    const std::string span = SpanMap({"service", "meta"}, "a text long enough to live on the heap", 3);
    auto payload = [&](size_t n) {
      Traces t;
      EXPECT_TRUE(UnmarshalMsg(t, OneTrace(std::vector<std::string>(n, span))));
      return t;
    };
    std::set<const Span*> first;
    {
      Traces t = payload(kDecoderHandSpans);
      first = Records(t);
    }
    EXPECT_EQ(PooledSpans(), 0u);  // all kept at hand
    // Another thread's records wait in the shared pool.
    std::thread([] {
      Trace t;
      for (size_t i = 0; i < 4 * kSpanBatch; ++i) t.push_back(std::make_unique<Span>());
    }).join();
    const size_t pooled = PooledSpans();
    ASSERT_GE(pooled, 2 * kSpanBatch);
    {
      Traces t = payload(kDecoderHandSpans);
      EXPECT_EQ(Records(t), first);
      EXPECT_EQ(PooledSpans(), pooled);
      Traces more = payload(2 * kSpanBatch);  // nothing left at hand: from the pool
      EXPECT_EQ(PooledSpans(), pooled - 2 * kSpanBatch);
    }
    // What is freed beyond the hand goes back to the pool.
    EXPECT_EQ(PooledSpans(), pooled);
    ReleaseSpansAtHand();
    EXPECT_EQ(PooledSpans(), pooled);
    {
      Traces t = payload(kSpanBatch);  // one batch from the pool
      EXPECT_EQ(PooledSpans(), pooled - kSpanBatch);
      EXPECT_TRUE(std::ranges::none_of(Records(t), [&](const Span* s) { return first.contains(s); }));
    }
    ReleasePooledSpans();
    EXPECT_EQ(PooledSpans(), 0u);
  });
  worker.join();
}

}  // namespace
}  // namespace kelvane::trace::pb
