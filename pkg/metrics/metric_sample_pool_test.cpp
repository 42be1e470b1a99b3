#include "pkg/metrics/metric_sample_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/telemetry/telemetry.h"

namespace kelvane::metrics {
namespace {

std::string PoolLines() {
  std::string all = telemetry::DefaultRegistry().Gather(), out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end - pos);
    if (line.starts_with("zepstatsd__metric_sample_pool")) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

TEST(MetricSamplePoolTest, AbsentPoolNeitherFailsNorTouchesTelemetry) {
  std::string before = PoolLines();
  MetricSamplePool absent;
  EXPECT_TRUE(absent.Absent());
  EXPECT_TRUE(absent.GetBatch().empty());
  absent.PutBatch(MetricSampleBatch(32));
  EXPECT_EQ(absent.Idle(), 0u);
  EXPECT_EQ(PoolLines(), before);
}

TEST(MetricSamplePoolTest, BatchesAreReusedAndCounted) {
  MetricSamplePool pool = NewMetricSamplePool(32, /*tlm_enabled=*/true);
  MetricSampleBatch a = pool.GetBatch();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a[5].Name, "");
  a[0].Name = "kept";
  a[0].Tags = {"t:1"};
  a[0].tagHashes = {1};
  a[0].ContextKey = 42;
  pool.PutBatch(std::move(a));
  EXPECT_EQ(pool.Idle(), 1u);
  MetricSampleBatch b = pool.GetBatch();
  EXPECT_EQ(b[0].Name, "kept");  // not cleared: the taker overwrites
  // ... except what would be taken for the next sample's own.
  EXPECT_TRUE(b[0].tagHashes.empty());
  EXPECT_FALSE(b[0].ContextKey.has_value());
  MetricSampleBatch c = pool.GetBatch();
  EXPECT_EQ(c.size(), 32u);
  pool.PutBatch(std::move(b));
  pool.PutBatch(MetricSampleBatch(3));  // resized to the batch size
  EXPECT_EQ(pool.GetBatch().size(), 32u);
  EXPECT_EQ(PoolLines(),
            "zepstatsd__metric_sample_pool 1\n"
            "zepstatsd__metric_sample_pool_get 4\n"
            "zepstatsd__metric_sample_pool_put 3\n");
}

TEST(MetricSamplePoolTest, TrimIdleFreesTheBatchesBeyondThoseKept) {
  MetricSamplePool pool = NewMetricSamplePool(32, false);
  std::vector<MetricSampleBatch> out;
  for (int i = 0; i < 10; i++) out.push_back(pool.GetBatch());
  for (auto& b : out) pool.PutBatch(std::move(b));
  ASSERT_EQ(pool.Idle(), 10u);
  EXPECT_EQ(pool.TrimIdle(3), 7u);
  EXPECT_EQ(pool.Idle(), 3u);
  EXPECT_EQ(pool.TrimIdle(3), 0u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(pool.GetBatch().size(), 32u);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(MetricSamplePool().TrimIdle(0), 0u);
}

TEST(MetricSamplePoolTest, ConcurrentTakersAndReturners) {
  MetricSamplePool pool = NewMetricSamplePool(4, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto b = pool.GetBatch();
        ASSERT_EQ(b.size(), 4u);
        pool.PutBatch(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool.Idle(), 4u);
}

TEST(MetricSamplePoolTest, ReturnedBatchGoesBackToTheThreadThatTookIt) {
  MetricSamplePool pool = NewMetricSamplePool(2, false);
  // Two threads take a batch each; a third returns both, in turn.
  const MetricSample* mine = nullptr;
  const MetricSample* theirs = nullptr;
  MetricSampleBatch a, b;
  std::thread([&] {
    a = pool.GetBatch();
    mine = a.data();
  }).join();
  std::thread([&] {
    b = pool.GetBatch();
    theirs = b.data();
  }).join();
  ASSERT_NE(mine, theirs);
  std::thread([&] {
    pool.PutBatch(std::move(a));
    pool.PutBatch(std::move(b));
  }).join();
  // A returned batch was taken last by a thread now gone: any taker may
  // have it once its own are used up, so both are still handed out.
  MetricSampleBatch x = pool.GetBatch();
  MetricSampleBatch y = pool.GetBatch();
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(std::set<const MetricSample*>({x.data(), y.data()}), std::set<const MetricSample*>({mine, theirs}));

  // A thread that takes and returns gets its own batch back, newest first,
  // even when another thread returned one in between.
  pool.PutBatch(std::move(x));
  pool.PutBatch(std::move(y));
  std::thread([&] {
    MetricSampleBatch own = pool.GetBatch();
    const MetricSample* p = own.data();
    MetricSampleBatch other;
    std::thread([&] { other = pool.GetBatch(); }).join();
    pool.PutBatch(std::move(own));
    pool.PutBatch(std::move(other));
    EXPECT_EQ(pool.GetBatch().data(), p);
  }).join();
}

}  // namespace
}  // namespace kelvane::metrics
