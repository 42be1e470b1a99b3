// Includes the counter but touches none of it: not worth analysing.
#include "counter_wrapper.h"

int Twice(int x) { return 2 * x; }
