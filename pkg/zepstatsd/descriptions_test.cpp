#include "pkg/zepstatsd/descriptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/metrics/metric_sample_pool.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/clock.h"
#include "pkg/zepstatsd/batcher.h"

namespace kelvane::zepstatsd {
namespace {

TEST(SplitMessageTest, CutsNameValuesAndRest) {
  struct Case {
    std::string msg;
    bool ok;
    std::string name, values, rest;
  };
  const std::vector<Case> cases = {
      {"a.b:1|c|#x:1,y:2", true, "a.b", "1", "|c|#x:1,y:2"},
      {"a:1:2:3|g", true, "a", "1:2:3", "|g"},
      {"s:v:w|s|@0.5", true, "s", "v:w", "|s|@0.5"},
      // The first "|" ends the values, whatever follows.
      {"a:1|c|#k:v|x", true, "a", "1", "|c|#k:v|x"},
      {"a:1", false, "", "", ""},    // no type
      {":1|c", false, "", "", ""},   // no name
      {"a:|c", false, "", "", ""},   // no value
      {"a|c:1", false, "", "", ""},  // the colon after the first "|"
      {"", false, "", "", ""},
      // 32 bytes and more: the first 32 are searched at once.
      {"app.requests.total:12|c|#env:prod,host:a", true, "app.requests.total", "12", "|c|#env:prod,host:a"},
      {"a:1|c|#" + std::string(40, 'x'), true, "a", "1", "|c|#" + std::string(40, 'x')},
      {std::string(31, 'n') + ":1|c", true, std::string(31, 'n'), "1", "|c"},
      {std::string(30, 'n') + ":" + std::string(10, '7') + "|c", true, std::string(30, 'n'), std::string(10, '7'),
       "|c"},
      {std::string(40, 'n') + ":1|c", true, std::string(40, 'n'), "1", "|c"},
      {std::string(31, 'n') + "|c:1" + std::string(10, 'x'), false, "", "", ""},
      {":" + std::string(31, '1') + "|c", false, "", "", ""},
      {std::string(20, 'n') + ":|c|#" + std::string(20, 'x'), false, "", "", ""},
      {std::string(40, 'n') + ":1", false, "", "", ""},
      {std::string(35, 'n') + "|c|:1", false, "", "", ""},
  };
  for (const Case& c : cases) {
    MessageKey k, cut;
    ASSERT_EQ(SplitMessage(c.msg, k), c.ok) << c.msg;
    ASSERT_EQ(CutMessage(c.msg, cut), c.ok) << c.msg;
    if (!c.ok) continue;
    EXPECT_EQ(k.name, c.name) << c.msg;
    EXPECT_EQ(k.values, c.values) << c.msg;
    EXPECT_EQ(k.rest, c.rest) << c.msg;
    EXPECT_EQ(cut.name, c.name) << c.msg;
    EXPECT_EQ(cut.values, c.values) << c.msg;
    EXPECT_EQ(cut.rest, c.rest) << c.msg;
    EXPECT_EQ(cut.nameHash, k.nameHash) << c.msg;
  }
}

// Many rests alike but for a few bytes, more than the recent rests kept:
// each message finds its own pair, through a cut key (without the rest's
// hash) as well as a split one.
TEST(DescriptionCacheTest, RestsAlikeAreNeverTakenForEachOther) {
  DescriptionCache cache;
  constexpr int kRests = 700;
  const auto rest = [](int r) {
    std::string t = std::to_string(r);
    t.insert(0, 4 - t.size(), '0');
    return "|c|#env:prod,shard:" + t + ",zone:eu-west-1,role:frontend-server";
  };
  const auto msg = [&](int n, int r) { return "m" + std::to_string(n) + ":1" + rest(r); };
  for (int r = 0; r < kRests; r++) {
    for (int n = 0; n < 2; n++) {
      if ((n + r) % 3 == 0) continue;
      const std::string m = msg(n, r);
      MessageKey k;
      ASSERT_TRUE(CutMessage(m, k));
      cache.PrefetchSlots(k);
      ASSERT_EQ(cache.FindEntry(k), nullptr) << m;
      Description* d = cache.Insert(k);
      ASSERT_NE(d, nullptr);
      d->sample.Name = m;
      cache.Account(*d);
    }
  }
  for (int round = 0; round < 2; round++) {
    for (int r = kRests - 1; r >= 0; r--) {
      for (int n = 0; n < 2; n++) {
        const std::string m = msg(n, r);
        MessageKey k;
        ASSERT_TRUE(round == 0 ? CutMessage(m, k) : SplitMessage(m, k));
        cache.PrefetchSlots(k);
        cache.PrefetchPair(k);
        const DescriptionEntry* e = cache.FindEntry(k);
        if ((n + r) % 3 == 0) {
          EXPECT_EQ(e, nullptr) << m;
        } else {
          ASSERT_NE(e, nullptr) << m;
          EXPECT_EQ(DescriptionCache::Item(*e).sample.Name, m);
        }
      }
    }
  }
}

TEST(SplitMessageTest, MessagesEqualButForTheValuesHaveOneKey) {
  MessageKey a, b, c;
  ASSERT_TRUE(SplitMessage("m:1|c|#x:1", a));
  ASSERT_TRUE(SplitMessage("m:27.5|c|#x:1", b));
  ASSERT_TRUE(SplitMessage("m:1|c|#x:2", c));
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_NE(a.hash, c.hash);

  DescriptionCache cache;
  Description* made = cache.Insert(a);
  ASSERT_NE(made, nullptr);
  made->sample.Name = "m";
  EXPECT_EQ(cache.Find(b), made);
  EXPECT_EQ(cache.Find(c), nullptr);
  MessageKey clash = c;
  clash.hash = a.hash;  // same hash, other bytes
  EXPECT_EQ(cache.Find(clash), nullptr);
}

TEST(DescriptionCacheTest, AFullGenerationStartsAnotherAndOutlivesItsBatches) {
  DescriptionCache cache(2);
  std::vector<std::string> msgs = {"a:1|c", "b:1|c", "c:1|c"};
  std::vector<MessageKey> keys(3);
  for (size_t i = 0; i < 3; i++) ASSERT_TRUE(SplitMessage(msgs[i], keys[i]));
  cache.Insert(keys[0])->sample.Name = "a";
  cache.Insert(keys[1])->sample.Name = "b";
  std::weak_ptr<const void> first = cache.generation();
  // A batch holds the first generation, as the batcher leaves it.
  std::shared_ptr<const void> held = cache.generation();
  const Description* a = cache.Find(keys[0]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.generations(), 1u);

  // Full: it keeps answering until as many keys missed it as it holds.
  EXPECT_EQ(cache.Insert(keys[2]), nullptr);
  EXPECT_EQ(cache.Find(keys[0]), a);
  EXPECT_EQ(cache.generations(), 1u);
  cache.Insert(keys[2])->sample.Name = "c";
  EXPECT_EQ(cache.generations(), 2u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Find(keys[0]), nullptr);
  ASSERT_NE(cache.Find(keys[2]), nullptr);
  // The old one lives while a batch holds it.
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(a->sample.Name, "a");
  held.reset();
  EXPECT_TRUE(first.expired());
}

TEST(DescriptionCacheTest, BytesBoundAGeneration) {
  DescriptionCache cache(1000, 4096);
  for (int i = 0; i < 100; i++) {
    const std::string msg = "metric.name." + std::to_string(i) + ":1|c|#" + std::string(200, 't');
    MessageKey k;
    ASSERT_TRUE(SplitMessage(msg, k));
    Description* d = cache.Insert(k);
    if (d == nullptr) continue;
    d->sample.Tags.assign(4, std::string(100, 'x'));
    cache.Account(*d);
  }
  EXPECT_GT(cache.generations(), 5u);
  EXPECT_LT(cache.size(), 100u);
}

// The descriptions of a burst of new messages are given back once their
// generation is older than the contexts' expiry; the batches still
// pointing into it keep it, and what is still sent is described anew.
TEST(DescriptionCacheTest, AnOldGenerationIsRenewed) {
  DescriptionCache cache(100000, size_t{256} << 20);
  std::vector<std::string> msgs;
  for (int i = 0; i < 5000; i++) msgs.push_back("burst." + std::to_string(i) + ":1|c|#k:" + std::to_string(i % 97));
  std::vector<MessageKey> keys(msgs.size());
  for (size_t i = 0; i < msgs.size(); i++) {
    ASSERT_TRUE(SplitMessage(msgs[i], keys[i]));
    Description* d = cache.Insert(keys[i]);
    ASSERT_NE(d, nullptr);
    d->sample.Name = std::string(keys[i].name);
    cache.Account(*d);
  }
  const size_t grown = cache.bytes();
  std::weak_ptr<const void> first = cache.generation();
  std::shared_ptr<const void> held = cache.generation();
  const auto now = std::chrono::steady_clock::now();
  const auto hour = std::chrono::hours(1);
  // Young, or smaller than asked: kept.
  EXPECT_EQ(cache.RenewIfOlder(now, hour, 0), 0u);
  EXPECT_EQ(cache.RenewIfOlder(now + 2 * hour, hour, grown + 1), 0u);
  ASSERT_EQ(cache.size(), msgs.size());
  EXPECT_EQ(cache.generations(), 1u);

  EXPECT_GE(cache.RenewIfOlder(now + 2 * hour, hour, 1024), grown);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.generations(), 2u);
  for (const MessageKey& k : keys) ASSERT_EQ(cache.Find(k), nullptr);
  ASSERT_FALSE(first.expired());
  held.reset();
  EXPECT_TRUE(first.expired());

  Description* d = cache.Insert(keys[7]);
  ASSERT_NE(d, nullptr);
  d->sample.Name = "burst.7";
  cache.Account(*d);
  ASSERT_NE(cache.Find(keys[7]), nullptr);
  EXPECT_EQ(cache.Find(keys[7])->sample.Name, "burst.7");
  EXPECT_EQ(cache.Find(keys[8]), nullptr);
  // An empty generation is never renewed.
  DescriptionCache empty;
  EXPECT_EQ(empty.RenewIfOlder(now + 2 * hour, hour, 0), 0u);
}

// Names and rests are kept once each and shared by the pairs they make;
// only pairs inserted are found, through tables grown many times.
TEST(DescriptionCacheTest, PairsOfSharedNamesAndRests) {
  DescriptionCache cache;
  constexpr int kNames = 60, kRests = 7;
  const auto msg = [](int n, int r) {
    return "app.metric." + std::to_string(n) + ":1|c|#env:prod,shard:" + std::to_string(r);
  };
  // Every pair but those with n + r divisible by 5.
  for (int n = 0; n < kNames; n++) {
    for (int r = 0; r < kRests; r++) {
      if ((n + r) % 5 == 0) continue;
      const std::string m = msg(n, r);
      MessageKey k;
      ASSERT_TRUE(SplitMessage(m, k));
      ASSERT_EQ(cache.Find(k), nullptr) << m;
      Description* d = cache.Insert(k);
      ASSERT_NE(d, nullptr);
      d->sample.Name = m;
      d->sample.Mtype = metrics::MetricType::Counter;
      d->sample.ContextKey = static_cast<uint64_t>(n * 100 + r);
      if (r == 3) d->sample.SampleRate = 0.5;
      cache.Account(*d);
    }
  }
  for (int n = 0; n < kNames; n++) {
    for (int r = 0; r < kRests; r++) {
      const std::string m = msg(n, r);
      MessageKey k;
      ASSERT_TRUE(SplitMessage(m, k));
      // Resolved first, as the server does a few messages ahead.
      cache.PrefetchSlots(k);
      cache.PrefetchPair(k);
      cache.PrefetchDescription(k);
      const DescriptionEntry* e = cache.FindEntry(k);
      if ((n + r) % 5 == 0) {
        EXPECT_EQ(e, nullptr) << m;
        continue;
      }
      ASSERT_NE(e, nullptr) << m;
      EXPECT_EQ(DescriptionCache::Item(*e).sample.Name, m);
      EXPECT_EQ(e->type(), metrics::MetricType::Counter);
      ASSERT_TRUE(e->hasContextKey);
      EXPECT_EQ(e->contextKey, static_cast<uint64_t>(n * 100 + r));
      // A rate other than 1 is read from the description.
      EXPECT_EQ(e->plain, r != 3) << m;
      EXPECT_FALSE(e->hasCopy);
    }
  }
  EXPECT_EQ(cache.generations(), 1u);
}

// A name longer than a slot holds is not described: its messages take the
// full path.
TEST(DescriptionCacheTest, VeryLongNamesAreNotDescribed) {
  DescriptionCache cache;
  const std::string msg = std::string(70000, 'n') + ":1|c|#x";
  MessageKey k;
  ASSERT_TRUE(SplitMessage(msg, k));
  EXPECT_EQ(cache.Insert(k), nullptr);
  cache.PrefetchSlots(k);
  cache.PrefetchPair(k);
  cache.PrefetchDescription(k);
  EXPECT_EQ(cache.Find(k), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

// A key resolved before its pair was inserted, or in an older generation,
// is looked up again rather than trusted.
TEST(DescriptionCacheTest, ResolvedKeysDoNotOutliveWhatTheyFound) {
  DescriptionCache cache(2);
  MessageKey a, b, c, a2;
  ASSERT_TRUE(SplitMessage("a:1|c|#x", a));
  ASSERT_TRUE(SplitMessage("b:1|c|#x", b));
  ASSERT_TRUE(SplitMessage("c:1|c|#y", c));
  ASSERT_TRUE(SplitMessage("a:2|c|#x", a2));
  cache.PrefetchPair(a2);  // nothing known yet
  cache.Insert(a)->sample.Name = "a";
  ASSERT_NE(cache.Find(a2), nullptr);
  EXPECT_EQ(cache.Find(a2)->sample.Name, "a");
  cache.Insert(b)->sample.Name = "b";
  cache.PrefetchPair(b);
  // Full, then renewed: b's numbers belong to the old generation, where
  // they would name a pair of the new one.
  EXPECT_EQ(cache.Insert(c), nullptr);
  cache.Insert(c)->sample.Name = "c";
  EXPECT_EQ(cache.generations(), 2u);
  EXPECT_EQ(cache.Find(b), nullptr);
  cache.Insert(b)->sample.Name = "b2";
  EXPECT_EQ(cache.Find(b)->sample.Name, "b2");
  EXPECT_EQ(cache.Find(c)->sample.Name, "c");
}

// The batcher's compact samples: each batch holds the generation its
// samples point into, one reference per batch, set on its first record.
class CompactBatcherTest : public testing::Test {
 protected:
  std::shared_ptr<aggregator::AggregatorInputs> in =
      std::make_shared<aggregator::AggregatorInputs>(1000, &util::RealClock());
  metrics::MetricSamplePool pool = metrics::NewMetricSamplePool(aggregator::kMetricSamplePoolBatchSize, false);
  batcher b{in, pool};

  std::vector<metrics::MetricSampleBatch> Sent() {
    std::vector<metrics::MetricSampleBatch> out;
    while (auto got = in->bufferedMetricIn.TryRecv()) out.push_back(std::move(*got));
    return out;
  }
};

TEST_F(CompactBatcherTest, BatchesHoldTheGenerationOfTheirSamples) {
  auto gen1 = std::make_shared<int>(1);
  auto gen2 = std::make_shared<int>(2);
  metrics::MetricSample desc1, desc2;
  desc1.Name = "one";
  desc1.Mtype = metrics::MetricType::Set;
  desc1.ContextKey = 11;
  desc1.SampleRate = 0.5;
  desc2.Name = "two";
  desc2.Mtype = metrics::MetricType::Counter;
  for (int i = 0; i < 40; i++) b.appendCompact(desc1, gen1, 0, "v" + std::to_string(i));
  // A sample of another generation closes the batch it would share.
  b.appendCompact(desc2, gen2, 3, "ignored");
  b.flush();
  std::weak_ptr<int> w1 = gen1, w2 = gen2;
  gen1.reset();
  gen2.reset();

  std::vector<metrics::MetricSampleBatch> batches = Sent();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), aggregator::kMetricSamplePoolBatchSize);
  EXPECT_EQ(batches[1].size(), 40 - aggregator::kMetricSamplePoolBatchSize);
  EXPECT_EQ(batches[2].size(), 1u);
  for (const auto& batch : batches) {
    EXPECT_NE(batch.front().DescOwner, nullptr);
    for (size_t i = 1; i < batch.size(); i++) EXPECT_EQ(batch[i].DescOwner, nullptr);
  }
  const metrics::MetricSample& s = batches[1][0];
  EXPECT_EQ(s.Desc, &desc1);
  EXPECT_EQ(s.GetName(), "one");
  EXPECT_EQ(s.RawValue, "v32");
  EXPECT_EQ(s.ContextKey, 11u);
  EXPECT_EQ(s.SampleRate, 0.5);
  EXPECT_EQ(s.Full().Name, "one");
  EXPECT_EQ(batches[2][0].Value, 3);
  EXPECT_EQ(batches[2][0].Full().RawValue, "");  // not a set
  EXPECT_EQ(batches[2][0].DescOwner.get(), w2.lock().get());

  // Back in the pool, a batch no longer holds a generation.
  for (auto& batch : batches) pool.PutBatch(std::move(batch));
  EXPECT_TRUE(w1.expired());
  EXPECT_TRUE(w2.expired());
}

// Every hand-over of samples is observed into channel_latency's "metrics"
// series, from the batcher's first hand-over on.
TEST_F(CompactBatcherTest, HandOversAreObservedAsMetrics) {
  initChannelLatency(std::nullopt);
  const auto count = [] {
    const std::string text = telemetry::DefaultRegistry().Gather();
    const std::string key = "\nzepstatsd__channel_latency_count{message_type=\"metrics\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + key.size()));
  };
  const double before = count();
  metrics::MetricSample s;
  s.Name = "m";
  for (int i = 1; i <= 3; i++) {
    b.appendSample(s);
    b.flush();
    EXPECT_EQ(count(), before + i);
  }
  EXPECT_EQ(Sent().size(), 3u);
}

}  // namespace
}  // namespace kelvane::zepstatsd
