#include "pkg/util/block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::util {
namespace {

TEST(BlockPool, KeepsUpToItsCountOfFreeBlocksOfItsSize) {
  BlockPool pool(4096, 2);
  void* a = pool.Take(4096);
  void* b = pool.Take(4096);
  void* c = pool.Take(4096);
  void* other = pool.Take(100);  // another size: the heap's
  pool.Give(a, 4096);
  pool.Give(b, 4096);
  pool.Give(c, 4096);  // beyond the count: freed
  pool.Give(other, 100);
  EXPECT_EQ(pool.FreeBlocks(), 2u);
  // The free blocks come back, the last given first.
  EXPECT_EQ(pool.Take(4096), b);
  EXPECT_EQ(pool.Take(4096), a);
  EXPECT_EQ(pool.FreeBlocks(), 0u);
  pool.Give(a, 4096);
  pool.Give(b, 4096);
}

TEST(BlockArena, AlignsPacksAndGivesItsBlocksBack) {
  BlockPool pool(1024, 64);
  {
    BlockArena arena(pool);
    std::pmr::vector<std::pmr::string> texts(&arena);
    for (int i = 0; i < 100; ++i) texts.emplace_back(std::string(40, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(std::string_view(texts[i]), std::string(40, static_cast<char>('a' + i % 26)));
    for (size_t align : {1u, 8u, 16u, 64u}) {
      void* p = arena.allocate(24, align);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    }
    // A record larger than a block has one of its own; the next small one
    // still fits.
    void* big = arena.allocate(5000, 8);
    EXPECT_NE(big, nullptr);
    EXPECT_NE(arena.allocate(8, 8), nullptr);
  }
  // The blocks of the pool's size went back to the pool (the large one to
  // the heap); a second arena takes them again.
  const size_t given = pool.FreeBlocks();
  EXPECT_GE(given, 4u);
  {
    BlockArena again(pool);
    (void)again.allocate(16, 8);
    EXPECT_EQ(pool.FreeBlocks(), given - 1);
  }
  EXPECT_EQ(pool.FreeBlocks(), given);
}

TEST(PooledBlocks, OnePoolPerSizeAndCount) {
  using A = PooledBlocks<2048, 1>;
  using B = PooledBlocks<2048, 2>;
  EXPECT_NE(&A::Pool(), &B::Pool());
  void* p = A::Take(A::kBlockBytes);
  A::Give(p, A::kBlockBytes);
  EXPECT_EQ(A::Pool().FreeBlocks(), 1u);
  EXPECT_EQ(A::Take(2048), p);
  A::Give(p, 2048);
}

}  // namespace
}  // namespace kelvane::util
