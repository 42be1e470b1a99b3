/*
 * Checks the duration formatter and parser against tables of literal inputs and results, then
 * against each other. The tables cover both ends of the 64-bit nanosecond range, fractions with
 * more digits than fit, and the exact error texts. The last test feeds the formatter's output to
 * the parser, so a change to the text form of one must be matched in the other.
 */
#include "pkg/util/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kelvane::util {
namespace {

using namespace std::chrono_literals;

// The ends of the range. The magnitude of kMin is 2^63, one more than kMax, so it has no positive
// int64_t counterpart and needs its own path in both directions.
constexpr Duration kMax = Duration(std::numeric_limits<int64_t>::max());
constexpr Duration kMin = Duration(std::numeric_limits<int64_t>::min());

TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit is chosen by size, so 1100ns is written in µs. From one second
  // on, smaller units stay even when zero: 1h gives "1h0m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1000ns, "1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {3300ms, "3.3s"},
      {29900ms, "29.9s"},
      {60s, "1m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h, "1h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, ValidForms) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Terms add up in any order, and a leading sign covers the whole sum. For
  // "9223372036854775.807us" the integer part gives 9223372036854775000ns and the fraction 807ns,
  // exactly kMax. In "0.100000000000000000000h" the digits after the nineteenth are read but
  // ignored. 9007199254740993 is 2^53+1, which a double cannot hold, so it shows that whole
  // numbers stay in integer arithmetic.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1m0s", 1min},
      {"29.9s", 29900ms},
      {"500ms", 500ms},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},  // micro sign
      {"12\xce\xbcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"-1.5h", -90min},
      // Fractions of an hour are exact to the nanosecond.
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"0.100000000000000000000h", 6min},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      // The extremes of the range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT, not EXPECT: the value is read next, and that is valid only when parsing succeeded.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A unit runs up to the next digit or dot, so "1h 2m" reports "h " with its space. "\xff" "ff"
  // is split because a hex escape would otherwise take in the letters that follow. 2562048h fails
  // before multiplying, as 2^63ns holds only 2562047 whole hours. 9223372036854775808ns is exactly
  // 2^63: the parser's sum can hold it, but only a minus sign makes it a valid result.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      // Bytes outside printable ASCII are shown as \x escapes.
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"\xff" "ff", "time: invalid duration \"\\xffff\""},
      {"hello \xff" "ff world", "time: invalid duration \"hello \\xffff world\""},
      {"1\xc2\xb5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"1\"x", "time: unknown unit \"\\\"x\" in duration \"1\\\"x\""},
      // Overflow, in every place it can happen.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036s854ms775us808ns", "time: invalid duration \"9223372036s854ms775us808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      // Two terms of 2^63 must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    // The whole text is compared, so rewording an error in the parser breaks this table.
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  // Formatting loses nothing, so equality is exact. The values reach each unit the formatter
  // picks, a lone trailing nanosecond, negatives and both ends of the range.
  const Duration values[] = {0ns, 1ns, 1500ns, 2200us, 29900ms, 1min, 1h + 2min + 3500ms, 8min + 1ns,
                             -1500ms, kMax, kMin};
  for (Duration d : values) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d);
    EXPECT_EQ(got->count(), d.count()) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace kelvane::util
