// Takes the lock first: no finding.
#include "counter_wrapper.h"

void Bump(Counter& c) {
  kelvane::util::MutexLock lock(c.mu);
  c.hits++;
}
