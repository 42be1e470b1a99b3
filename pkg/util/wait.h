// A short wait, and the optional-number helper of the container metrics.
#pragma once

#include <cstdint>
#include <optional>

#include "pkg/util/duration.h"

namespace kelvane::util {

// Sleeps for `d` when it is at least one microsecond; a shorter wait
// yields the processor once if it has not passed yet, and returns.
void Wait(Duration d);

// A new optional number holding `v` (the optional numeric fields of the
// container metrics).
inline std::optional<double> UIntToFloatPtr(uint64_t v) { return static_cast<double>(v); }

}  // namespace kelvane::util
