/*
 * Maps values to 16-bit bin keys on a logarithmic scale and back. refresh derives gamma and the
 * bias from eps and min, and key and f64 read those fields, so refresh must have succeeded before
 * either gives useful results. NewConfig does this with checks, and Default keeps one such
 * configuration for the process.
 */
#include "pkg/quantile/config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pkg/util/strfmt.h"

namespace kelvane::quantile {

namespace {
constexpr double kDefaultEps = 1.0 / 128;
constexpr double kDefaultMin = 1e-9;
constexpr int64_t kDefaultBinLimit = 4096;
// Beyond this the bias no longer fits the key arithmetic; such a pair of
// eps and min has no usable key range.
constexpr double kMaxExponent = 1e15;
}  // namespace

std::string KeyString(Key k) {
  if (k == -kInfKey) return "-Inf";
  if (k == kInfKey) return "+Inf";
  return std::to_string(k);
}

Key Config::key(double v) const {
  // Negative values mirror positive ones: by default 1 gives 1338 and -1 gives -1338.
  if (v < 0) return static_cast<Key>(-key(-v));
  // 0, values below the smallest normal one, and NaN all land in key 0.
  if (!(v >= norm.min)) return 0;
  // nearbyint rounds half to even in the default rounding mode.
  const double k = std::nearbyint(std::log(v) / gamma.ln) + static_cast<double>(norm.bias);
  // The bounds are tested on the double because casting one that does not fit a Key is undefined.
  if (k > kMaxKey) return kInfKey;
  if (k < 1) return 1;
  return static_cast<Key>(k);
}

double Config::f64(Key key) const {
  const int k = key;
  // -32768 has no positive counterpart in 16 bits, so it reads as -Inf, like -32767.
  if (k < 0) return -f64(static_cast<Key>(-k == 32768 ? kInfKey : -k));
  if (k >= kInfKey) return std::numeric_limits<double>::infinity();
  if (k == 0) return 0;
  return std::pow(gamma.v, static_cast<double>(k - norm.bias));
}

util::Error Config::refresh(double eps, double min) {
  if (eps == 0) eps = kDefaultEps;
  // Written as a negated condition so that NaN, which fails every comparison, is rejected too.
  if (!(eps >= 0 && eps <= 1)) return util::Errorf("%g: eps must be between 0 and 1", eps);
  gamma.v = 1 + 2 * eps;
  gamma.ln = std::log1p(2 * eps);

  if (min == 0) min = kDefaultMin;
  if (!(min > 0)) return util::Errorf("%g: min must be > 0", min);

  const double emin = std::floor(std::log(min) / gamma.ln);
  if (!std::isfinite(emin) || std::fabs(emin) > kMaxExponent) {
    return util::Errorf("%g: min has no usable key range with eps %g", min, eps);
  }
  norm.emin = static_cast<int64_t>(emin);
  norm.bias = 1 - norm.emin;
  // f64 reads gamma.v and norm.bias, so both must be set by now; key 1 gives gamma to the power
  // emin.
  norm.min = f64(1);
  norm.max = f64(kMaxKey);

  if (min < norm.min) return util::Errorf("%g > %g", norm.min, min);
  return {};
}

std::expected<Config, util::Error> NewConfig(double eps, double min, int64_t binLimit) {
  if (binLimit < 0) return std::unexpected(util::Errorf("binLimit can't be negative: %d", binLimit));
  if (binLimit == 0) binLimit = kDefaultBinLimit;
  Config c;
  c.binLimit = binLimit;
  if (auto err = c.refresh(eps, min)) return std::unexpected(err);
  return c;
}

const Config& Default() {
  static const Config config = [] {
    auto c = NewConfig(0, 0, 0);
    if (!c) {
      std::fprintf(stderr, "quantile: default sketch configuration: %s\n", c.error().message().c_str());
      std::abort();
    }
    return *c;
  }();
  return config;
}

}  // namespace kelvane::quantile
