// The key mapping of the distribution sketch: a value v goes to the bin
// whose key is the integer nearest to ln v / ln gamma plus a bias, with
// gamma = 1 + 2 eps. Keys are 16-bit; 32767 and -32767 stand for +Inf and
// -Inf.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::quantile {

// Index of a bin. 0 holds every value whose magnitude is below the
// configuration's smallest normal value; 1..32766 are positive bins, 32767
// is +Inf; negative values use the negated key of their magnitude.
using Key = std::int16_t;

inline constexpr Key kInfKey = 32767;
inline constexpr Key kMaxKey = 32766;

// True only for the +Inf key.
inline bool IsInf(Key k) { return k == kInfKey; }
// "-Inf", "+Inf" or the decimal number.
std::string KeyString(Key k);

class Config {
 public:
  // Bins kept by a store after a merge; 0 never trims.
  int64_t binLimit = 0;
  struct {
    double v = 0;   // 1 + 2 eps
    double ln = 0;  // ln(v)
  } gamma;
  struct {
    double min = 0;  // value of key 1
    double max = 0;  // value of key 32766
    int64_t emin = 0;
    int64_t bias = 0;
  } norm;

  // binLimit × 65535.
  int64_t MaxCount() const { return binLimit * 65535; }

  // The key of v.
  Key key(double v) const;
  // The value of a key (the low edge of its bin).
  double f64(Key k) const;
  double binLow(Key k) const { return f64(k); }

  // Computes gamma and norm from eps and min (0 means the defaults 1/128
  // and 1e-9).
  util::Error refresh(double eps, double min);
};

// A configuration with relative accuracy eps, smallest distinguished value
// min and bin limit binLimit (0 means 4096).
[[nodiscard]] std::expected<Config, util::Error> NewConfig(double eps, double min, int64_t binLimit);

// The process-wide configuration NewConfig(0, 0, 0), made once.
const Config& Default();

}  // namespace kelvane::quantile
