#include "pkg/util/memory.h"

#if defined(__GLIBC__)
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

struct CodeRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool inOneSegment = false;
};

int FindCodeSegment(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto& range = *static_cast<CodeRange*>(data);
  const ElfW(Phdr)* segment = ReadOnlySegmentOf(*info, range.begin, range.end);
  if (segment == nullptr || (segment->p_flags & PF_X) == 0) return 0;
  range.inOneSegment = true;
  return 1;
}

bool Traced() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return true;  // unknown: as if traced
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

}  // namespace
#endif

size_t ReleaseCodePages(const void* begin, const void* end) {
#if defined(__GLIBC__)
  CodeRange range{reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end)};
  if (range.end <= range.begin) return 0;
  ::dl_iterate_phdr(FindCodeSegment, &range);
  if (!range.inOneSegment || Traced()) return 0;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (range.begin + page - 1) & ~(page - 1);
  const uintptr_t last = range.end & ~(page - 1);
  if (last <= first) return 0;
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return 0;
  return last - first;
#else
  (void)begin;
  (void)end;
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
