#include "pkg/util/memory.h"

#if defined(__GLIBC__)
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kelvane::util {

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void KeepHeapReleasable() {
#if defined(__GLIBC__)
  // Setting either threshold also stops their adjustment at run time.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold));
#endif
}

#if defined(__GLIBC__)
namespace {

struct ReleaseState {
  uintptr_t pageSize = 0;
  size_t released = 0;
};

// The read-only loaded segment of `info` that holds [begin, end), if any.
const ElfW(Phdr) * ReadOnlySegmentOf(const dl_phdr_info& info, uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const uintptr_t lo = info.dlpi_addr + ph.p_vaddr;
    if (begin >= lo && end <= lo + ph.p_filesz) return &ph;
  }
  return nullptr;
}

// The loader rewrites most objects' table addresses to absolute ones as it
// loads them, but not all (the vDSO's, objects of read-only dynamic
// sections): an address that is no absolute one within the object is
// taken as relative to its base.
uintptr_t TableAddress(const dl_phdr_info& info, uintptr_t value, size_t size) {
  if (value >= info.dlpi_addr && ReadOnlySegmentOf(info, value, value + size) != nullptr) return value;
  return info.dlpi_addr + value;
}

void ReleaseTable(const dl_phdr_info& info, uintptr_t value, size_t size, ReleaseState& state) {
  if (value == 0 || size == 0) return;
  const uintptr_t begin = TableAddress(info, value, size);
  const uintptr_t end = begin + size;
  if (ReadOnlySegmentOf(info, begin, end) == nullptr) return;
  // Whole pages only: the ones at either end share their bytes with the
  // tables beside (symbols, versions, strings) that lookups still read.
  const uintptr_t first = (begin + state.pageSize - 1) & ~(state.pageSize - 1);
  const uintptr_t last = end & ~(state.pageSize - 1);
  if (last <= first) return;
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) state.released += last - first;
}

int ReleaseObjectTables(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto& state = *static_cast<ReleaseState*>(data);
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dyn == nullptr) return 0;
  uintptr_t rela = 0, rel = 0, relr = 0, jmprel = 0;
  size_t relaSize = 0, relSize = 0, relrSize = 0;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_RELA:
        rela = dyn->d_un.d_ptr;
        break;
      case DT_RELASZ:
        relaSize = dyn->d_un.d_val;
        break;
      case DT_REL:
        rel = dyn->d_un.d_ptr;
        break;
      case DT_RELSZ:
        relSize = dyn->d_un.d_val;
        break;
      case DT_JMPREL:
        jmprel = dyn->d_un.d_ptr;
        break;
#if defined(DT_RELR)
      case DT_RELR:
        relr = dyn->d_un.d_ptr;
        break;
      case DT_RELRSZ:
        relrSize = dyn->d_un.d_val;
        break;
#endif
      default:
        break;
    }
  }
  // Some linkers count the lazily bound calls' table, placed last, in the
  // size of the other one.
  if (jmprel != 0) {
    if (rela != 0 && jmprel > rela && jmprel < rela + relaSize) relaSize = jmprel - rela;
    if (rel != 0 && jmprel > rel && jmprel < rel + relSize) relSize = jmprel - rel;
  }
  ReleaseTable(*info, rela, relaSize, state);
  ReleaseTable(*info, rel, relSize, state);
  ReleaseTable(*info, relr, relrSize, state);
  return 0;
}

// Unmaps, of the pages [begin, end), the runs that are mapped from the
// file itself: a page the process wrote to (a debugger's breakpoint, a
// text relocation) is a copy of its own, which would be lost, and stays.
// Reads /proc/self/pagemap ("present" and "file page" bits, readable
// without privileges).
size_t ReleaseFilePages(int pagemap, uintptr_t begin, uintptr_t end, uintptr_t page) {
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kFilePage = uint64_t{1} << 61;
  size_t released = 0;
  uint64_t entries[512];
  uintptr_t run = 0;  // start of the current run of file pages, or 0
  auto flush = [&](uintptr_t at) {
    if (run != 0 && ::madvise(reinterpret_cast<void*>(run), at - run, MADV_DONTNEED) == 0) released += at - run;
    run = 0;
  };
  uintptr_t at = begin;
  while (at < end) {
    const size_t want = std::min<size_t>(std::size(entries), (end - at) / page);
    const ssize_t got = ::pread(pagemap, entries, want * sizeof(uint64_t), static_cast<off_t>(at / page * 8));
    if (got <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(uint64_t); ++i, at += page) {
      const uint64_t e = entries[i];
      if ((e & kPresent) != 0 && (e & kFilePage) != 0) {
        if (run == 0) run = at;
      } else {
        flush(at);
      }
    }
  }
  flush(at);
  return released;
}

bool HasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr); d->d_tag != DT_NULL;
         ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) return true;
    }
  }
  return false;
}

struct ReadOnlyState {
  int pagemap = -1;
  uintptr_t page = 0;
  uintptr_t vdso = 0;
  size_t released = 0;
};

int ReleaseObjectReadOnlyPages(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto& state = *static_cast<ReadOnlyState*>(data);
  // The vDSO is the kernel's, mapped from no file.
  if (info->dlpi_addr == state.vdso || HasTextRelocations(*info)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages of the segment only.
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t first = (lo + state.page - 1) & ~(state.page - 1);
    const uintptr_t last = (lo + ph.p_filesz) & ~(state.page - 1);
    if (last > first) state.released += ReleaseFilePages(state.pagemap, first, last, state.page);
  }
  return 0;
}

}  // namespace
#endif

size_t ReleaseReadOnlyPages() {
#if defined(__GLIBC__)
  ReadOnlyState state;
  state.pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (state.pagemap < 0) return 0;
  state.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  state.vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  ::dl_iterate_phdr(ReleaseObjectReadOnlyPages, &state);
  ::close(state.pagemap);
  return state.released;
#else
  return 0;
#endif
}

size_t ReleaseRelocationTables() {
#if defined(__GLIBC__)
  ReleaseState state;
  state.pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(ReleaseObjectTables, &state);
  return state.released;
#else
  return 0;
#endif
}

}  // namespace kelvane::util
