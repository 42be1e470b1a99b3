// Test helper: the heap use of the calling thread, for the tests that
// measure what a piece of code allocates. Only what the calling thread
// allocates and frees is counted, so that other threads of the test binary
// (a logger, a pool's releaser, the framework) change nothing of a
// measurement.
//
// A test binary that links it has its operator new and delete replaced
// (by forms of malloc and free); in a build with AddressSanitizer or
// ThreadSanitizer, whose allocators check that new is paired with delete,
// the sanitizer's own allocation hooks count instead and nothing is
// replaced. Sizes are the blocks' usable sizes there, their asked sizes
// under a sanitizer.
//
//   const size_t before = testutil::LiveHeapBytes();
//   KeyMap<int> m;  ...
//   EXPECT_LE(testutil::LiveHeapBytes() - before, limit);
//   const long calls = testutil::HeapAllocations();  ...
//   EXPECT_EQ(testutil::HeapAllocations(), calls);
//   testutil::LargestHeapBlock largest;  ...  EXPECT_LT(largest.Bytes(), bound);
#pragma once

#include <cstddef>

namespace kelvane::testutil {

// Bytes of the blocks this thread allocated less those it freed (of any
// thread's): a difference of two readings is what the code between them
// kept. The count wraps like the size_t it is.
size_t LiveHeapBytes();

// Allocations made by this thread so far.
long HeapAllocations();

// The largest block this thread asks for while it lives (one at a time
// per thread).
class LargestHeapBlock {
 public:
  LargestHeapBlock();
  ~LargestHeapBlock();
  LargestHeapBlock(const LargestHeapBlock&) = delete;
  LargestHeapBlock& operator=(const LargestHeapBlock&) = delete;
  size_t Bytes() const;
};

}  // namespace kelvane::testutil
