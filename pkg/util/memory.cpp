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

}  // namespace kelvane::util
