// Kubernetes resource quantities ("1500m", "2Gi", "10", "1e3"), held
// exactly in billionths of a unit so that sums and differences lose nothing.
//
//   auto q = kubernetes::ParseQuantity("1500m");   // 1.5
//   q->MilliValue();                               // 1500 (rounded up)
//   (*ParseQuantity("10") - *q).AsDouble();        // 8.5
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/strfmt.h"

namespace kelvane::kubernetes {

class Quantity {
 public:
  Quantity() = default;
  // Whole units, rounded up (towards positive infinity).
  int64_t Value() const;
  // Thousandths of a unit, rounded up.
  int64_t MilliValue() const;
  // The thousandths rounded up, as a unit count ("1500m" gives 1.5).
  double AsDouble() const { return static_cast<double>(MilliValue()) / 1000.0; }
  // The nearest floating-point value, without rounding to thousandths.
  double AsApproximateDouble() const;
  Quantity operator-(const Quantity& o) const { return FromNano(nano_ - o.nano_); }
  Quantity operator+(const Quantity& o) const { return FromNano(nano_ + o.nano_); }
  bool operator==(const Quantity& o) const = default;

  static Quantity FromNano(__int128 n) {
    Quantity q;
    q.nano_ = n;
    return q;
  }

 private:
  __int128 nano_ = 0;
};

// "quantities must match the regular expression ..." for text that is no
// quantity.
std::expected<Quantity, util::Error> ParseQuantity(std::string_view s);

}  // namespace kelvane::kubernetes
