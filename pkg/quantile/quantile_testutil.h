// Small helpers shared by the quantile tests.
//
//   EXPECT_EQ(Total(s->bins), 513u);
//   EXPECT_EQ(s->bins, (binList{{C().key(7), 1}}));
#pragma once

#include <cstdint>

#include "pkg/quantile/config.h"
#include "pkg/quantile/sparse.h"

namespace kelvane::quantile {

// The default sketch configuration.
inline const Config& C() { return Default(); }

// The number of values over all bins.
inline uint64_t Total(const binList& bins) {
  uint64_t t = 0;
  for (const bin& b : bins) t += b.n;
  return t;
}

}  // namespace kelvane::quantile
