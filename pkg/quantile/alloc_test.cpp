// Counts heap allocations around the sketch's hot paths. The global
// operator new of this test binary is replaced to count calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "pkg/quantile/agent.h"
#include "pkg/quantile/sketch.h"

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Not inlined, so the compiler does not see new's memory handed to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelvane::quantile {
namespace {

std::vector<double> Values(size_t n) {
  std::vector<double> vs(n);
  for (size_t i = 0; i < n; ++i) vs[i] = 0.5 + static_cast<double>(i % 97) * 1.7;
  return vs;
}

TEST(AllocTest, AgentInsertAllocatesOncePerBatchAtMost) {
  const std::vector<double> vs = Values(512 * 40);
  Agent a;
  for (size_t i = 0; i < 512 * 20; ++i) a.Insert(vs[i], 1);  // warm: bins and pools grown

  const int64_t before = g_allocations.load();
  for (size_t i = 512 * 20; i < vs.size(); ++i) a.Insert(vs[i], 1);
  const int64_t allocations = g_allocations.load() - before;
  // 20 batches of 512: the key buffer is taken afresh per batch, nothing else.
  EXPECT_LE(allocations, 20);
  EXPECT_EQ(a.Sketch.count, 512 * 40);
}

TEST(AllocTest, MergeIntoAWarmSketchDoesNotAllocate) {
  const Config& c = Default();
  Sketch a, b, dst;
  std::vector<double> va, vb;
  for (int k = 1; k < 4000; ++k) {
    va.push_back(c.f64(static_cast<Key>(k)));
    vb.push_back(c.f64(static_cast<Key>(k + 2000)));
  }
  a.InsertMany(c, va);
  b.InsertMany(c, vb);
  a.CopyTo(dst);
  dst.Merge(c, b);  // warm

  const int64_t before = g_allocations.load();
  for (int i = 0; i < 10; ++i) {
    a.CopyTo(dst);
    dst.Merge(c, b);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(dst.bins.size(), 4096u);
}

}  // namespace
}  // namespace kelvane::quantile
