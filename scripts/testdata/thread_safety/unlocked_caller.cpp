// Touches the guarded member without its lock: the analysis must flag it.
#include "counter_wrapper.h"

void Bump(Counter& c) { c.hits++; }
