// Reaches the counter through a second header, as most callers do.
#pragma once

#include "counter.h"

inline Counter* NewCounter() { return new Counter; }
