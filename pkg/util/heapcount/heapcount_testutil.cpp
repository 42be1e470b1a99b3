#include "pkg/util/heapcount/heapcount_testutil.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_HEAPCOUNT_HOOKS 1
// The sanitizers' allocator interface (g++ ships no header of it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

// Plain thread-locals (no constructor to run): they are read from the
// allocator's paths, also while a thread starts or ends.
constinit thread_local long allocations = 0;
constinit thread_local size_t liveBytes = 0;
constinit thread_local bool watchLargest = false;
constinit thread_local size_t largest = 0;

void Counted(size_t n) {
  ++allocations;
  liveBytes += n;
  if (watchLargest && n > largest) largest = n;
}

}  // namespace

namespace kelvane::testutil {

size_t LiveHeapBytes() { return liveBytes; }

long HeapAllocations() { return allocations; }

LargestHeapBlock::LargestHeapBlock() {
  largest = 0;
  watchLargest = true;
}
LargestHeapBlock::~LargestHeapBlock() { watchLargest = false; }
size_t LargestHeapBlock::Bytes() const { return largest; }

}  // namespace kelvane::testutil

#ifdef KELVANE_HEAPCOUNT_HOOKS

// The sanitizer's allocator stays: its hooks see every block it hands out
// and takes back (the freed one while it is still allocated).
namespace {

void OnAllocate(const volatile void*, size_t n) { Counted(n); }
void OnFree(const volatile void* p) { liveBytes -= __sanitizer_get_allocated_size(p); }

[[maybe_unused]] const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree) != 0;

}  // namespace

#else

namespace {

void* Allocate(std::size_t n, std::size_t align = 0) noexcept {
  if (n == 0) n = 1;
  // aligned_alloc takes a multiple of the alignment.
  void* p = align == 0 ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p != nullptr) Counted(::malloc_usable_size(p));
  return p;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= ::malloc_usable_size(p);
  std::free(p);
}

}  // namespace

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

#endif
