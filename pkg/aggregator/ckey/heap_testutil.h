// Test helper: the heap of a test binary that links it, as its operator new
// hands it out (heap_testutil.cpp replaces the global operator new and
// delete). Counts what the process-wide figures of the allocator
// (mallinfo2) do not show under AddressSanitizer, whose allocator is its own.
//
//   const size_t before = ckey::LiveHeapBytes();
//   KeyMap<int> m;  ...
//   EXPECT_LE(ckey::LiveHeapBytes() - before, limit);
//   const long calls = ckey::HeapAllocations();  ...  EXPECT_EQ(ckey::HeapAllocations(), calls);
#pragma once

#include <cstddef>

namespace kelvane::ckey {

// The bytes of the blocks operator new handed out and delete has not taken
// back (their usable sizes).
size_t LiveHeapBytes();

// Calls of operator new so far.
long HeapAllocations();

}  // namespace kelvane::ckey
