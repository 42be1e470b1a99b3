#include "pkg/util/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

}  // namespace kelvane::util
