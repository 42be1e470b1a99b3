// Tests only: how many times slower than a plain build this one may run,
// for the tests that bound how long something takes. The suite's
// KELVANE_TIME_FACTOR when set to a positive number ("1.5" too), else 4
// under a sanitizer, else 1.
//
//   EXPECT_LT(took, testutil::Scaled(std::chrono::seconds(1)));
//   const double factor = testutil::TimeFactor();
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kelvane::testutil {

inline double TimeFactor() {
  if (const char* f = std::getenv("KELVANE_TIME_FACTOR"); f != nullptr && *f != '\0') {
    char* end = nullptr;
    const double v = std::strtod(f, &end);
    if (*end == '\0' && std::isfinite(v) && v > 0) return v;
  }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return 4;
#else
  return 1;
#endif
}

// `d` multiplied by TimeFactor(), in its own unit.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
      std::chrono::duration<double, Period>(static_cast<double>(d.count()) * TimeFactor()));
}

}  // namespace kelvane::testutil
