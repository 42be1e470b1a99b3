/*
 * Replaces the global operator new and delete so that a test can measure its heap use. The forms
 * of new go through Allocate, which raises two process-wide counters, and the forms of delete go
 * through Free, which takes the block's bytes off again. Memory comes from malloc or
 * aligned_alloc, and free accepts both, so one Free serves plain and over-aligned blocks.
 */
#include "pkg/aggregator/ckey/heap_testutil.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Only rises, as Free leaves it alone; tests compare two readings. Both counters are
// constant-initialised, so they are ready for allocations made by static initialisers.
std::atomic<long> allocations{0};
std::atomic<size_t> liveBytes{0};

// An align of 0 means plain malloc. Otherwise the size is rounded up: 100 bytes at alignment 64
// become 163 / 64 * 64 = 128. Failure returns null, which the throwing forms turn into bad_alloc.
void* Allocate(std::size_t n, std::size_t align = 0) noexcept {
  // malloc(0) may return null, which the callers would take for failure.
  if (n == 0) n = 1;
  // aligned_alloc takes a multiple of the alignment.
  void* p = align == 0 ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p != nullptr) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // Counts the usable size, not n, because Free has only the pointer and must subtract the same
    // figure.
    liveBytes.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed);
  }
  return p;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  // Has to come before free, after which the block may no longer be asked for its size.
  liveBytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace kelvane::ckey {

size_t LiveHeapBytes() { return liveBytes.load(std::memory_order_relaxed); }

long HeapAllocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace kelvane::ckey

// Every form a library may call (the over-aligned ones too: the tables'
// allocator asks for them), so that none of them reaches another
// allocator's delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
// Not inlined, so the compiler does not see new's memory handed to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { Free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { Free(p); }
// The size argument is not needed: Free asks malloc for it.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { Free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { Free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
