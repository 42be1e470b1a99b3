#include "pkg/util/memory.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelvane::util {
namespace {

#if defined(__GLIBC__)

// Heap bytes held from the system by every heap (not counting blocks with
// pages of their own).
size_t HeapBytes() { return ::mallinfo2().arena; }

// A large block comes and goes, then a burst of small blocks: the heap
// must give the burst's memory back once it is freed (left to itself the C
// library would have raised its trim threshold to twice the large block).
// Exits 0 when it did, 1 with the figures otherwise.
[[noreturn]] void BurstAfterLargeBlock() {
  KeepHeapReleasable();
  constexpr size_t kLarge = 16 << 20;
  void* large = std::malloc(kLarge);
  if (large == nullptr) std::_Exit(2);
  static_cast<volatile char*>(large)[0] = 1;
  std::free(large);

  const size_t before = HeapBytes();
  constexpr size_t kBlocks = 8192;
  std::vector<void*> blocks(kBlocks);
  for (auto& b : blocks) {
    b = std::malloc(1024);
    if (b == nullptr) std::_Exit(2);
    static_cast<volatile char*>(b)[0] = 1;
  }
  const size_t grown = HeapBytes();
  // In allocation order: each block joins the free space before it, and
  // the last one the end of the heap.
  for (void* b : blocks) std::free(b);
  const size_t after = HeapBytes();
  std::fprintf(stderr, "heap bytes: %zu before the burst, %zu with it, %zu after it\n", before, grown, after);
  std::_Exit(grown >= before + kBlocks * 1024 / 2 && after < before + (1 << 20) ? 0 : 1);
}

// In a process of its own, so that no other test's threads or leftovers
// share the heap being measured.
TEST(KeepHeapReleasable, BurstAfterLargeBlockIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator stands in for the C library's heap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BurstAfterLargeBlock(), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace kelvane::util
