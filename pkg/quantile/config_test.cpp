/*
 * Checks the default configuration's derived fields, the mapping from values to keys and back, and
 * the error texts of NewConfig. Expected keys are those of the default configuration, where the
 * value 1 has key 1338, except where a test builds or alters its own.
 */
#include "pkg/quantile/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane::quantile {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ConfigTest, DefaultFields) {
  const Config& c = Default();
  EXPECT_EQ(c.binLimit, 4096);
  EXPECT_EQ(c.MaxCount(), int64_t{4096} * 65535);
  EXPECT_EQ(c.gamma.v, 1.015625);
  EXPECT_DOUBLE_EQ(c.gamma.ln, 0.015504186535965254);
  // ln(1e-9) / gamma.ln is about -1336.62; floor makes it -1337, and the bias is 1 + 1337.
  EXPECT_EQ(c.norm.emin, -1337);
  EXPECT_EQ(c.norm.bias, 1338);
  EXPECT_NEAR(c.norm.min / 9.94185e-10, 1, 1e-5);
  EXPECT_NEAR(c.norm.max / 4.1376e211, 1, 1e-4);
}

// Covers both sides of each limit. 5e-10 is below norm.min and gives 0, while 1e-9 rounds to -1337
// and gives 1. For 10 the ratio is about 148.51, so the key is 149 + 1338 = 1487. 1e300 exceeds
// norm.max and becomes the +Inf key.
TEST(ConfigTest, KeyOfValue) {
  const struct {
    double v;
    Key want;
  } cases[] = {
      {0, 0},        {-0.0, 0},       {5e-10, 0},        {-5e-10, 0},  {1e-9, 1},     {1, 1338},
      {-1, -1338},   {10, 1487},      {-10, -1487},      {1e300, 32767}, {-1e300, -32767},
      {kInf, 32767}, {-kInf, -32767}, {kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Default().key(c.v), c.want) << c.v;
}

TEST(ConfigTest, ValueOfKey) {
  const Config& c = Default();
  EXPECT_EQ(c.f64(0), 0);
  EXPECT_EQ(c.f64(1338), 1);
  EXPECT_EQ(c.f64(-1338), -1);
  EXPECT_EQ(c.f64(32767), kInf);
  EXPECT_EQ(c.f64(-32767), -kInf);
  EXPECT_EQ(c.f64(1), c.norm.min);
  EXPECT_EQ(c.binLow(1487), c.f64(1487));
}

TEST(ConfigTest, EveryKeyRoundTripsThroughItsValue) {
  const Config& c = Default();
  for (int k = 1; k <= 32766; ++k) {
    const Key key = static_cast<Key>(k);
    // pow and log both round, so this holds only because key takes the nearest integer and does
    // not truncate.
    ASSERT_EQ(c.key(c.f64(key)), key);
    ASSERT_EQ(c.key(-c.f64(key)), -key);
  }
}

// Finds a value whose logarithm is exactly `ln`, so that a half-way ratio
// can be given to the key mapping.
double ValueWithLog(double ln) {
  double v = std::exp(ln);
  // log(exp(ln)) can miss ln by a few steps, so this moves one representable double at a time
  // towards it. It gives up after 64 steps, which is why the caller asserts the logarithm.
  for (int i = 0; i < 64 && std::log(v) != ln; ++i) v = std::nextafter(v, std::log(v) < ln ? kInf : 0);
  return v;
}

TEST(ConfigTest, HalfWayRatiosRoundToEven) {
  Config c = Default();
  // key divides by gamma.ln and never reads gamma.v, so changing this one field is enough. A
  // logarithm of 5 gives 2.5 and rounds to 2, 7 gives 3.5 and rounds to 4, and 2.5 gives 1.25 as a
  // case that is not half-way.
  c.gamma.ln = 2;  // ratios ln(v) / 2 are exact for the values below
  const struct {
    double ln;
    int want;  // key minus bias
  } cases[] = {{3, 2}, {5, 2}, {7, 4}, {-3, -2}, {-5, -2}, {2.5, 1}};
  for (const auto& tc : cases) {
    const double v = ValueWithLog(tc.ln);
    ASSERT_EQ(std::log(v), tc.ln);
    EXPECT_EQ(c.key(v), c.norm.bias + tc.want) << tc.ln;
  }
}

// An infinite min passes the sign check but has an infinite logarithm. With eps 1e-300 the
// exponent is finite yet far beyond the limit, so both end in the same error.
TEST(ConfigTest, NewConfigErrors) {
  const struct {
    double eps, min;
    int64_t binLimit;
    const char* want;
  } cases[] = {
      {0, 0, -1, "binLimit can't be negative: -1"},
      {2, 0, 0, "2: eps must be between 0 and 1"},
      {-0.5, 0, 0, "-0.5: eps must be between 0 and 1"},
      {kNaN, 0, 0, "NaN: eps must be between 0 and 1"},
      {0, -1, 0, "-1: min must be > 0"},
      {0, kNaN, 0, "NaN: min must be > 0"},
      {0, kInf, 0, "+Inf: min has no usable key range with eps 0.0078125"},
      {1e-300, 0, 0, "1e-09: min has no usable key range with eps 1e-300"},
  };
  for (const auto& c : cases) {
    auto got = NewConfig(c.eps, c.min, c.binLimit);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ConfigTest, NewConfigCustom) {
  auto c = NewConfig(0.01, 1e-6, 100);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->binLimit, 100);
  EXPECT_EQ(c->gamma.v, 1.02);
  // ln(1e-6) / ln(1.02) is about -697.66, which rounds to -698, the same as its floor, so min
  // lands exactly on key 1.
  EXPECT_EQ(c->key(1e-6), 1);
  EXPECT_EQ(c->key(1), c->norm.bias);
  EXPECT_LE(c->norm.min, 1e-6);

  auto one = NewConfig(1, 0, 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->gamma.v, 3);
}

TEST(ConfigTest, KeyText) {
  EXPECT_EQ(KeyString(32767), "+Inf");
  EXPECT_EQ(KeyString(-32767), "-Inf");
  EXPECT_EQ(KeyString(0), "0");
  EXPECT_EQ(KeyString(-1338), "-1338");
  EXPECT_TRUE(IsInf(32767));
  EXPECT_FALSE(IsInf(-32767));
  EXPECT_FALSE(IsInf(32766));
}

}  // namespace
}  // namespace kelvane::quantile
