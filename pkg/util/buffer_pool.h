// Large text buffers that go round between threads instead of through the
// heap. A buffer above the C library's mapping threshold (memory.h) gets
// pages of its own: filling it faults each page in, and freeing it, often
// on another thread, unmaps them and flushes the address translations of
// every processor the process runs on. Request bodies and encoded batches
// of that size, one after another, reuse a few kept buffers instead.
//
//   util::BufferPool pool(8 << 20, 64 << 10, 4 << 20);
//   std::string b = pool.Take(n);  // capacity n or more when one is kept
//   ...                            // filled and used, on any thread
//   pool.Give(std::move(b));       // kept (emptied) or freed
//   pool.Release();                // after a quiet while: everything freed
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::util {

// Safe from several threads.
class BufferPool {
 public:
  // Keeps buffers of `minCapacity` to `maxCapacity` bytes, `maxBytes` of
  // capacity in all.
  BufferPool(size_t maxBytes, size_t minCapacity, size_t maxCapacity)
      : maxBytes_(maxBytes), minCapacity_(minCapacity), maxCapacity_(maxCapacity) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty kept buffer with room for `atLeast` bytes, the most recently
  // given of those; an empty string when none has the room.
  [[nodiscard]] std::string Take(size_t atLeast = 0);
  // Keeps b, emptied, when its capacity is in range and the pool has room
  // for it; frees it otherwise (outside the pool's lock).
  void Give(std::string&& b);
  void Give(std::vector<std::string>& bs);
  // Frees every kept buffer.
  void Release();

  size_t Kept() const;
  size_t KeptBytes() const;

 private:
  // Moves b into the pool when it may be kept; leaves it otherwise.
  void keep(std::string& b) REQUIRES(mu_);

  const size_t maxBytes_;
  const size_t minCapacity_;
  const size_t maxCapacity_;
  mutable Mutex mu_;
  std::vector<std::string> kept_ GUARDED_BY(mu_);
  size_t keptBytes_ GUARDED_BY(mu_) = 0;  // their capacity
};

}  // namespace kelvane::util
