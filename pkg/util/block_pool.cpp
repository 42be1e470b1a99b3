/*
 * Recycles equal-sized blocks through a locked free list and carves aligned records out of them.
 * The arena takes blocks as it fills up and gives them all back in its destructor, each with the
 * size it was taken with, since that size decides between pool and heap.
 */
#include "pkg/util/block_pool.h"

#include <cstdint>
#include <new>

namespace kelvane::util {

BlockPool::BlockPool(size_t blockBytes, size_t keep) : blockBytes_(blockBytes), keep_(keep) {
  MutexLock lock(mu_);
  free_.reserve(keep_);
}

BlockPool::~BlockPool() {
  MutexLock lock(mu_);
  for (void* b : free_) ::operator delete(b);
}

void* BlockPool::Take(size_t n) {
  if (n == blockBytes_) {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      void* b = free_.back();
      free_.pop_back();
      return b;
    }
  }
  return ::operator new(n);
}

void BlockPool::Give(void* p, size_t n) {
  if (n == blockBytes_) {
    MutexLock lock(mu_);
    if (free_.size() < keep_) {
      free_.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

size_t BlockPool::FreeBlocks() const {
  MutexLock lock(mu_);
  return free_.size();
}

BlockArena::~BlockArena() {
  for (const auto& [p, n] : blocks_) pool_.Give(p, n);
}

void* BlockArena::do_allocate(size_t bytes, size_t align) {
  // Alignment is worked out on the address, not the offset: base 0x1004 with align 16 gives offset
  // 12.
  const size_t blockBytes = pool_.blockBytes();
  // The offset in the last block at which `align` holds for the address.
  auto alignedAt = [&](size_t from) {
    const auto base = reinterpret_cast<uintptr_t>(blocks_.back().first);
    return (base + from + align - 1) / align * align - base;
  };
  size_t at = blocks_.empty() ? 0 : alignedAt(used_);
  if (blocks_.empty() || at + bytes > blocks_.back().second) {
    // Adding `align` leaves room for the worst shift of the start.
    const size_t n = bytes + align > blockBytes ? bytes + align : blockBytes;
    blocks_.emplace_back(pool_.Take(n), n);
    at = alignedAt(0);
    if (n != blockBytes) {  // a large record of its own: the next ones go in a fresh block
      // Marks the block as full.
      used_ = n;
      return static_cast<char*>(blocks_.back().first) + at;
    }
  }
  used_ = at + bytes;
  return static_cast<char*>(blocks_.back().first) + at;
}

}  // namespace kelvane::util
