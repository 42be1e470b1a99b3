#include "pkg/util/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvane::util {
namespace {

// Large tables sit on 2 MiB boundaries in mappings of whole 2 MiB pages;
// small ones come from the heap; both hold what is written and go back.
TEST(HugePageAllocatorTest, LargeTablesAlignedSmallOnesFromTheHeap) {
  EXPECT_EQ(HugePageMappingSize(1000), 0u);
  EXPECT_EQ(HugePageMappingSize((size_t{1} << 20) - 1), 0u);
  EXPECT_EQ(HugePageMappingSize(size_t{1} << 20), size_t{2} << 20);
  EXPECT_EQ(HugePageMappingSize((size_t{2} << 20) + 1), size_t{4} << 20);

  struct alignas(64) Slot {
    uint64_t key = 0;
    char rest[56] = {};
  };
  for (size_t n : {size_t{16}, size_t{16384}, size_t{65536}, size_t{16385}}) {
    std::vector<Slot, HugePageAllocator<Slot>> v(n);
    if (n * sizeof(Slot) >= (size_t{1} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (size_t{2} << 20), 0u) << n;
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % alignof(Slot), 0u) << n;
    for (size_t i = 0; i < n; ++i) v[i].key = i + 1;
    std::vector<Slot, HugePageAllocator<Slot>> moved = std::move(v);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(moved[i].key, i + 1) << n;
    moved.resize(2 * n);  // a second mapping, the first given back
    EXPECT_EQ(moved[n - 1].key, n);
    EXPECT_EQ(moved[2 * n - 1].key, 0u);
  }
}

}  // namespace
}  // namespace kelvane::util
