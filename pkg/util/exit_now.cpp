#include "pkg/util/exit_now.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KELVANE_LEAK_CHECK 1
#endif
#endif

#ifdef KELVANE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace kelvane::util {

void ExitNow(int status) {
#ifdef KELVANE_LEAK_CHECK
  // Off when the run's options turn leaks off (detect_leaks=0). The
  // threads still running are stopped for the check, their stacks scanned
  // as roots: what they hold is not a leak.
  if (__lsan_do_recoverable_leak_check() != 0) status = kLeakExitStatus;
#endif
  std::_Exit(status);
}

}  // namespace kelvane::util
