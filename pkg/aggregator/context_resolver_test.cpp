#include "pkg/aggregator/context_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kelvane::aggregator {
namespace {

// The resolver keeps the name, host and de-duplicated tags of each context
// and forgets exactly the expired ones.
TEST(ContextResolverTest, TracksAndExpiresManyContexts) {
  timestampContextResolver r;
  std::vector<ckey::ContextKey> keys;
  for (int i = 0; i < 2000; ++i) {
    metrics::MetricSample s;
    s.Name = "metric." + std::to_string(i);
    s.Host = "host" + std::to_string(i % 3);
    s.Tags = {"b:" + std::to_string(i % 7), "a:1", "a:1"};
    keys.push_back(r.trackContext(s, i < 1000 ? 10 : 20));
    EXPECT_EQ(r.trackContext(s, i < 1000 ? 10 : 20), keys.back());
  }
  ASSERT_EQ(r.length(), 2000u);
  auto expired = r.expireContexts(15);
  EXPECT_EQ(expired.size(), 1000u);
  ASSERT_EQ(r.length(), 1000u);
  for (int i = 0; i < 2000; ++i) {
    const Context* ctx = r.get(keys[static_cast<size_t>(i)]);
    if (i < 1000) {
      EXPECT_EQ(ctx, nullptr);
      continue;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Name(), "metric." + std::to_string(i));
    EXPECT_EQ(ctx->Host(), "host" + std::to_string(i % 3));
    std::vector<std::string> tags = ctx->Tags();
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"a:1", "b:" + std::to_string(i % 7)}));
  }
}

// A key computed ahead is the key the resolver computes itself, and a
// sample carrying it resolves to its known context; tags are read only for
// a context not known yet. While origin tags are added, keys are not
// computed ahead and a carried one is ignored.
TEST(ContextResolverTest, KeysComputedAhead) {
  timestampContextResolver r;
  ContextKeyPrecomputer pre;
  metrics::MetricSample s;
  s.Name = "ahead";
  s.Host = "h";
  s.Tags = {"b:2", "a:1", "b:2"};
  pre.Fill(s);
  ASSERT_TRUE(s.ContextKey.has_value());
  metrics::MetricSample plain = s;
  plain.ContextKey.reset();
  const auto key = r.trackContext(plain, 1);
  EXPECT_EQ(*s.ContextKey, key);

  // Known context: the carried key decides, the tags are not read again.
  metrics::MetricSample carried = s;
  carried.Tags = {"not:read"};
  EXPECT_EQ(r.trackContext(carried, 5), key);
  EXPECT_EQ(*r.lastSeen(key), 5);
  EXPECT_EQ(r.length(), 1u);

  // Unknown carried key: resolved from the sample itself.
  metrics::MetricSample other;
  other.Name = "other";
  other.ContextKey = 12345;
  const auto otherKey = r.trackContext(other, 6);
  EXPECT_NE(otherKey, 12345u);
  ASSERT_NE(r.get(otherKey), nullptr);
  EXPECT_EQ(r.get(otherKey)->Name(), "other");

  metrics::SetEnrichTagsFunc([](tagset::TagAccumulator& acc, std::string_view, std::string_view, std::string_view) {
    acc.Append("origin:x");
  });
  pre.Fill(s);
  EXPECT_FALSE(s.ContextKey.has_value());
  carried.Tags = s.Tags;
  carried.ContextKey = key;
  EXPECT_NE(r.trackContext(carried, 7), key);  // the origin tag makes it another context
  metrics::SetEnrichTagsFunc(nullptr);
}

// A compact sample (statsd's known messages): its name, host and tags are
// its description's, read only when the context is unknown here (new, or
// the table full); a known one is found by the record's key alone.
TEST(ContextResolverTest, CompactSamplesResolveThroughTheirDescription) {
  timestampContextResolver r;
  ContextKeyPrecomputer pre;
  metrics::MetricSample desc;
  desc.Name = "described";
  desc.Host = "h";
  desc.Tags = {"b:2", "a:1"};
  pre.Fill(desc);
  metrics::MetricSample full = desc;
  full.ContextKey.reset();
  const ckey::ContextKey want = r.trackContext(full, 1);
  ASSERT_EQ(desc.ContextKey, want);
  r.expireContexts(2);
  ASSERT_EQ(r.length(), 0u);

  // Stale texts in the record are never read.
  metrics::MetricSample compact;
  compact.Name = "stale";
  compact.Tags = {"stale:1"};
  compact.Desc = &desc;
  compact.ContextKey = desc.ContextKey;
  compact.Value = 3;
  EXPECT_EQ(compact.GetName(), "described");
  EXPECT_EQ(compact.Full().Tags, desc.Tags);
  EXPECT_EQ(compact.Full().Value, 3);
  // Unknown here: made from the description.
  const auto made = r.trackEntry(compact, 3, 10);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->key, want);
  ASSERT_NE(r.get(want), nullptr);
  EXPECT_EQ(r.get(want)->Name(), "described");
  EXPECT_EQ(r.get(want)->Host(), "h");
  // Known: the same key.
  EXPECT_EQ(r.trackEntry(compact, 4, 10)->key, want);
  EXPECT_EQ(*r.lastSeen(want), 4);

  // The table full: a compact sample of a tracked context is still taken
  // (its key recomputed from the description), another one refused.
  metrics::MetricSample other = desc;
  other.Name = "other";
  pre.Fill(other);
  metrics::MetricSample otherCompact;
  otherCompact.Desc = &other;
  EXPECT_FALSE(r.trackEntry(otherCompact, 5, 1).has_value());
  metrics::MetricSample keyless = compact;
  keyless.ContextKey.reset();
  EXPECT_EQ(r.trackEntry(keyless, 6, 1)->key, want);
}

// The bytes of the contexts tracked are bounded as well as their number:
// long names and tags fill the room sooner.
TEST(ContextResolverTest, LimitedTrackingStopsAtTheByteBound) {
  timestampContextResolver r;
  const std::string longName(8000, 'n');
  size_t tracked = 0;
  for (int i = 0; i < 20000; i++) {
    metrics::MetricSample s;
    s.Name = longName + std::to_string(i);
    s.Host = "h";
    s.Tags = {"t:" + std::to_string(i)};
    if (r.trackContext(s, 1000, 1000000)) tracked++;
  }
  EXPECT_EQ(tracked, r.length());
  EXPECT_LT(tracked, 20000u);
  EXPECT_GE(tracked, contextResolver::kMaxBytes / (8000 + 400));
  EXPECT_LE(tracked * 8000, contextResolver::kMaxBytes);
  // Known contexts still come in; forgetting them all gives the room back.
  metrics::MetricSample first;
  first.Name = longName + "0";
  first.Host = "h";
  first.Tags = {"t:0"};
  EXPECT_TRUE(r.trackContext(first, 1001, 1000000).has_value());
  r.expireContexts(2000);
  EXPECT_EQ(r.length(), 0u);
  EXPECT_EQ(r.bytes(), 0u);
  EXPECT_TRUE(r.trackContext(first, 3000, 1000000).has_value());
}

// Contexts share one copy of each text: a text goes when the last context
// holding it goes, and a context moved out of the resolver (a flush's
// forgotten ones) keeps its texts until it is freed, whatever purge runs
// meanwhile.
TEST(ContextResolverTest, ContextsShareTheirTexts) {
  timestampContextResolver r;
  std::vector<ckey::ContextKey> keys;
  std::vector<std::string> pods;
  for (int i = 0; i < 100; ++i) {
    metrics::MetricSample s;
    s.Name = "shared.metric";
    s.Host = "node-1";
    pods.push_back("pod_name:pod-" + std::to_string(i));
    s.Tags = {"kube_namespace:team-1", pods.back()};
    keys.push_back(r.trackContext(s, i < 50 ? 10 : 20));
  }
  // One copy of the name, the host and the namespace for all of them.
  const Context* first = r.get(keys[0]);
  ASSERT_NE(first, nullptr);
  for (auto k : keys) {
    const Context* c = r.get(k);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(&c->Name(), &first->Name());
    EXPECT_EQ(&c->Host(), &first->Host());
    EXPECT_EQ(&c->Tag(0), &first->Tag(0));
  }
  const size_t all = r.bytes();
  const std::string* sharedName = &r.get(keys[60])->Name();

  std::vector<ContextPtr> forgotten;
  auto expired = r.expireContexts(
      15, [](ckey::ContextKey) { return false; }, &forgotten);
  ASSERT_EQ(expired.size(), 50u);
  ASSERT_EQ(forgotten.size(), 50u);
  // Only the contexts' own bytes went: their texts are still held by the
  // forgotten ones (the expiry's purge kept them).
  size_t own = 0;
  for (const auto& c : forgotten) own += contextResolver::ContextBytes(*c);
  EXPECT_EQ(r.bytes(), all - own);
  metrics::MetricSample later;
  later.Name = "later";
  r.trackContext(later, 30);
  const size_t withLater = r.bytes();
  std::vector<std::string> got, want(pods.begin(), pods.begin() + 50);
  for (const auto& c : forgotten) {
    EXPECT_EQ(&c->Name(), sharedName);
    EXPECT_EQ(c->Name(), "shared.metric");
    EXPECT_EQ(c->Host(), "node-1");
    ASSERT_EQ(c->TagCount(), 2u);
    EXPECT_EQ(c->Tag(0), "kube_namespace:team-1");
    got.push_back(c->Tag(1));
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  forgotten.clear();
  // The next purge frees the texts of the freed contexts, no other: their
  // pod names go, the name, host and namespace the others hold stay.
  r.expireContexts(0);
  size_t podTexts = 0;
  for (const auto& pod : want) podTexts += metrics::TextPool::TextBytes(pod);
  EXPECT_EQ(r.bytes(), withLater - podTexts);
  const Context* kept = r.get(keys[60]);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(&kept->Name(), sharedName);
  EXPECT_TRUE(
      kept->SameTexts("shared.metric", "node-1", std::vector<std::string>{"kube_namespace:team-1", "pod_name:pod-60"}));
  EXPECT_FALSE(
      kept->SameTexts("shared.metric", "node-1", std::vector<std::string>{"pod_name:pod-60", "kube_namespace:team-1"}));
  r.expireContexts(100);
  EXPECT_EQ(r.length(), 0u);
  EXPECT_EQ(r.bytes(), 0u);
}

// A check's sample with shared texts: its context holds the list itself
// (no copies, alive after the check let go of it); one whose tags the
// resolver sees otherwise (an origin hook adding one) gets copies.
TEST(ContextResolverTest, ChecksSharedTextsAreHeldNotCopied) {
  metrics::TextPool pool;
  std::vector<std::string> tags{"kube_namespace:team-1", "pod_name:web-0"};
  auto list = std::make_shared<const metrics::TextList>(pool, "node-1", tags);
  auto sampleOf = [&](std::string name) {
    metrics::MetricSample s;
    s.Name = std::move(name);
    s.ShareTexts(list);
    return s;
  };
  countBasedContextResolver r(2);
  const ckey::ContextKey held = r.trackContext(sampleOf("held"));
  // The same context from texts of its own: the same key.
  metrics::MetricSample own;
  own.Name = "held";
  own.Host = "node-1";
  own.Tags = tags;
  EXPECT_EQ(r.trackContext(own), held);

  metrics::SetEnrichTagsFunc([](tagset::TagAccumulator& acc, std::string_view, std::string_view,
                                std::string_view) { acc.Append("origin:x"); });
  const ckey::ContextKey copied = r.trackContext(sampleOf("copied"));
  metrics::SetEnrichTagsFunc(nullptr);

  list.reset();  // the check lets go of it
  const Context* h = r.get(held);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Borrowing());
  EXPECT_EQ(h->Host(), "node-1");
  EXPECT_EQ(h->Tags(), tags);
  const Context* c = r.get(copied);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->Borrowing());
  EXPECT_EQ(c->Tags(), (std::vector<std::string>{"kube_namespace:team-1", "pod_name:web-0", "origin:x"}));
}

// A context is forgotten at the commit `interval` commits after its last
// sample, however many commits came before, however long the interval
// (past what an entry's stamp tells), and when samples came again after
// commits without.
TEST(CountBasedContextResolverTest, ForgetsAContextAtTheIntervalsCommit) {
  auto sample = [](std::string name) {
    metrics::MetricSample s;
    s.Name = std::move(name);
    s.Host = "h";
    s.Tags = {"a:1"};
    return s;
  };
  struct Case {
    int64_t interval;
    int64_t commitsBefore;         // with only the steady context
    std::vector<int64_t> samples;  // the commits (from the one-off context's first) it gets a sample at
    int64_t forgottenAt;
  } cases[] = {
      {2, 0, {0}, 2},
      {2, 65534, {0}, 2},
      {2, 65536 * 2 + 7, {0}, 2},
      {1, 65535, {0}, 1},
      {3, 0, {0}, 3},
      {4, 1, {0}, 4},
      {10, 5, {0, 5}, 15},
      {10, 2, {0, 4, 9}, 19},
      {10, 0, {0, 3, 6, 7}, 17},
      {70000, 3, {0}, 70000},
      {70000, 0, {0, 69999}, 139999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << ", " << c.commitsBefore << " commits before");
    countBasedContextResolver r(c.interval);
    const ckey::ContextKey steady = r.trackContext(sample("steady"));
    for (int64_t i = 0; i < c.commitsBefore; ++i) {
      r.trackContext(sample("steady"));
      (void)r.expireContexts();
    }
    ckey::ContextKey once = 0;
    for (int64_t commit = 0; commit <= c.forgottenAt; ++commit) {
      if (std::find(c.samples.begin(), c.samples.end(), commit) != c.samples.end()) {
        once = r.trackContext(sample("once"));
      }
      r.trackContext(sample("steady"));
      const std::vector<ckey::ContextKey> expired = r.expireContexts();
      const bool forgotten = std::find(expired.begin(), expired.end(), once) != expired.end();
      ASSERT_EQ(forgotten, commit == c.forgottenAt) << "commit " << commit;
      ASSERT_EQ(r.get(once) == nullptr, forgotten) << "commit " << commit;
      ASSERT_EQ(std::count(expired.begin(), expired.end(), steady), 0) << "commit " << commit;
    }
    ASSERT_NE(r.get(steady), nullptr);
    EXPECT_EQ(r.get(steady)->Name(), "steady");
    EXPECT_EQ(r.length(), 1u);
  }
}

// An entry's word gives back the record's address, wherever it lies (above
// 48 bits: 5-level paging; a tag in the top byte), and the age of its
// stamp.
TEST(CountBasedContextResolverTest, AnEntrysWordHoldsAnyAlignedAddress) {
  using Entry = countBasedContextResolver::Entry;
  const uintptr_t addresses[] = {0x10,
                                 0x7fff'ffff'fff8,
                                 0x0001'0000'0000'0000,
                                 0x00ff'ffff'ffff'fff8,
                                 0xb400'007f'1234'5670,
                                 0xffff'ffff'ffff'fff8};
  const int64_t counts[] = {0, 1, 2, 3, 65535, 65536, (int64_t{1} << 40) + 5};
  for (uintptr_t a : addresses) {
    for (int64_t count : counts) {
      const uintptr_t w = Entry::Word(a, count);
      EXPECT_EQ(Entry::AddressOf(w), a) << std::hex << a;
      for (int64_t age = 0; age <= Entry::kMaxStampAge; ++age) EXPECT_EQ(Entry::AgeOf(w, count + age), age);
    }
  }
}

}  // namespace
}  // namespace kelvane::aggregator
