// Memory in large blocks that go round instead of going back to the heap:
// a pool of free blocks of one size, and a bump arena taking its memory
// from such a pool, released at once when the arena goes. Decoders of
// large requests use them (an arena per request): under load the same
// blocks serve request after request, where fresh blocks would each be
// pages mapped from the system and handed back (the C library maps every
// allocation above its threshold on its own).
//
//   using Blocks = util::PooledBlocks<256 << 10, 64>;  // 256 KiB blocks, 64 kept free
//   void* b = Blocks::Take(n);  ...  Blocks::Give(b, n);
//   util::BlockArena arena(Blocks::Pool());            // a std::pmr::memory_resource
#pragma once

#include <cstddef>
#include <memory_resource>
#include <utility>
#include <vector>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::util {

// Free blocks of `blockBytes`, up to `keep` of them; other sizes go
// straight to the heap. Safe from several threads.
class BlockPool {
 public:
  BlockPool(size_t blockBytes, size_t keep);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  void* Take(size_t n);
  void Give(void* p, size_t n);
  size_t blockBytes() const { return blockBytes_; }
  size_t FreeBlocks() const;

 private:
  const size_t blockBytes_;
  const size_t keep_;
  mutable Mutex mu_;
  std::vector<void*> free_ GUARDED_BY(mu_);
};

// One pool per block size and count, never destroyed (blocks may come back
// at exit); Take and Give are plain functions for allocators that take
// function pointers.
template <size_t BlockBytes, size_t Keep>
struct PooledBlocks {
  static constexpr size_t kBlockBytes = BlockBytes;
  static BlockPool& Pool() {
    static BlockPool* pool = new BlockPool(BlockBytes, Keep);
    return *pool;
  }
  static void* Take(size_t n) { return Pool().Take(n); }
  static void Give(void* p, size_t n) { Pool().Give(p, n); }
};

// Bump allocation in the pool's blocks (a record larger than a block gets
// one of its own); deallocation does nothing, everything is released when
// the arena goes. Used by one thread at a time.
class BlockArena final : public std::pmr::memory_resource {
 public:
  explicit BlockArena(BlockPool& pool) : pool_(pool) {}
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() override;

 private:
  void* do_allocate(size_t bytes, size_t align) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  BlockPool& pool_;
  std::vector<std::pair<void*, size_t>> blocks_;
  size_t used_ = 0;  // of the last block
};

}  // namespace kelvane::util
