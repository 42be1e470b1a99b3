// An allocator for large tables read at random (hash tables of thousands
// of entries): a table of a megabyte or more gets its own mapping, aligned
// on 2 MiB and marked for transparent huge pages, so that its lookups cost
// no page-table walks once it is warm. Smaller ones come from the heap.
//
//   std::vector<Slot, util::HugePageAllocator<Slot>> slots(1 << 16);
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace kelvane::util {

// What HugePageAllocator maps for `bytes`, or 0 when they come from the heap.
inline size_t HugePageMappingSize(size_t bytes) {
  constexpr size_t kThreshold = size_t{1} << 20;
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes < kThreshold) return 0;
  return (bytes + kHuge - 1) / kHuge * kHuge;
}

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: rebinding is implicit by design

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    const size_t mapped = HugePageMappingSize(bytes);
    if (mapped == 0) return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
    // One huge page more than needed, to cut an aligned run out of it.
    constexpr size_t kHuge = size_t{2} << 20;
    void* p = ::mmap(nullptr, mapped + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const uintptr_t end = start + mapped + kHuge;
    if (end > aligned + mapped) ::munmap(reinterpret_cast<void*>(aligned + mapped), end - (aligned + mapped));
    ::madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t mapped = HugePageMappingSize(n * sizeof(T));
    if (mapped == 0) {
      ::operator delete (p, std::align_val_t{alignof(T)});
      return;
    }
    ::munmap(p, mapped);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace kelvane::util
