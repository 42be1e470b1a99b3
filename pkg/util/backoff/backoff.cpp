#include "pkg/util/backoff/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace kelvane::backoff {
namespace {

// A double to an int, with the out-of-range and NaN cases pinned instead
// of left undefined.
int ClampToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Seconds to a duration, truncated to whole nanoseconds and saturated at
// the ends of the duration range.
util::Duration Seconds(double s) {
  const double ns = s * 1e9;
  if (std::isnan(ns)) return util::Duration::zero();
  // 2^63 is the first double past the int64 range.
  if (ns >= 9223372036854775808.0) return util::Duration::max();
  if (ns < -9223372036854775808.0) return util::Duration::min();
  return util::Duration(static_cast<int64_t>(ns));
}

}  // namespace

double RandomUnit() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t bits;
  {
    std::lock_guard lock(mu);
    bits = gen();
  }
  // The top 53 bits give every double of [0, 1) spaced 2^-53 apart.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

Policy NewPolicy(double minBackoffFactor, double baseBackoffTime, double maxBackoffTime, int recoveryInterval,
                 bool recoveryReset) {
  Policy p;
  p.MinBackoffFactor = minBackoffFactor;
  p.BaseBackoffTime = baseBackoffTime;
  p.MaxBackoffTime = maxBackoffTime;
  const int steps = ClampToInt(std::floor(std::log2(maxBackoffTime / baseBackoffTime)));
  p.MaxErrors = steps == std::numeric_limits<int>::max() ? steps : steps + 1;
  p.RecoveryInterval = recoveryReset ? p.MaxErrors : recoveryInterval;
  return p;
}

util::Duration Policy::GetBackoffDuration(int numErrors) const {
  if (numErrors < 1) return util::Duration::zero();
  const double b = BaseBackoffTime * std::pow(2.0, numErrors);
  if (b > MaxBackoffTime) return Seconds(MaxBackoffTime);
  const double lower = b / MinBackoffFactor;
  const double upper = std::min(MaxBackoffTime, b);
  const double r = random ? random() : RandomUnit();
  return Seconds(lower + (upper - lower) * r);
}

int Policy::IncError(int numErrors) const {
  if (numErrors >= MaxErrors) return MaxErrors;
  return numErrors + 1;
}

int Policy::DecError(int numErrors) const {
  const int64_t n = static_cast<int64_t>(numErrors) - RecoveryInterval;
  if (n <= 0) return 0;
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

}  // namespace kelvane::backoff
