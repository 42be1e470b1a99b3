// Whole seconds of a float time stamp.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvane::aggregator {

// `t` truncated towards zero; a time stamp that is not a number gives 0
// and one beyond the 64-bit range the nearest end of it, so that a bad
// time stamp from a check can never make the conversion undefined.
inline int64_t TruncSeconds(double t) {
  if (std::isnan(t)) return 0;
  if (t >= 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
  if (t <= -9.2e18) return std::numeric_limits<int64_t>::min() / 2;
  return static_cast<int64_t>(t);
}

}  // namespace kelvane::aggregator
