// A counter whose hits a lock guards: the fixture of the thread-safety
// check's self-test (scripts/thread_safety.py --self-test).
#pragma once

#include "pkg/util/mutex.h"

struct Counter {
  kelvane::util::Mutex mu;
  int hits GUARDED_BY(mu) = 0;
};
