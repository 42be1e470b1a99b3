/*
 * Pins down the conversions by feeding configuration values in and comparing the result, or the
 * failure, with what is expected. Tests with many inputs use a table whose rows hold the input,
 * the wanted value and whether the conversion succeeds; the rest check single calls, some down to
 * the exact error message. The tests share no state, so each can run alone. An empty value is
 * tried on nearly every conversion, because some take it as zero or empty text and others refuse
 * it.
 */
#include "pkg/cascara/cast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace kelvane::cascara {
namespace {

using namespace std::chrono_literals;

TEST(CastTest, Integers) {
  struct Case {
    Value in;
    int64_t want;
    bool ok;
  };
  // A leading "0" selects octal, so "010" is 8 and "09" fails on its digit 9. An underscore may
  // follow a base prefix ("0x_1F") but may not lead, trail or double. Floats lose their fraction
  // towards zero (-2.9 gives -2), while 1e30 and NaN have no int64_t value and fail.
  const Case cases[] = {
      {Value("12"), 12, true},
      {Value("0x10"), 16, true},
      {Value("0X1f"), 31, true},
      {Value("010"), 8, true},
      {Value("0o17"), 15, true},
      {Value("0b101"), 5, true},
      {Value("-0x10"), -16, true},
      {Value("+7"), 7, true},
      {Value("1_000"), 1000, true},
      {Value("0x_1F"), 31, true},
      {Value("0"), 0, true},
      {Value("9223372036854775807"), INT64_MAX, true},
      {Value("-9223372036854775808"), INT64_MIN, true},
      {Value(), 0, true},
      {Value(true), 1, true},
      {Value(2.9), 2, true},
      {Value(-2.9), -2, true},
      {Value(uint64_t{5}), 5, true},
      {Value("9223372036854775808"), 0, false},
      {Value("09"), 0, false},
      {Value("1__0"), 0, false},
      {Value("_1"), 0, false},
      {Value("1_"), 0, false},
      {Value("abc"), 0, false},
      {Value(""), 0, false},
      {Value("12.0"), 0, false},
      {Value(1e30), 0, false},
      {Value(std::nan("")), 0, false},
      {Value(StringList{"1"}), 0, false},
  };
  for (const auto& c : cases) {
    auto r = ToIntE(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in.Literal();
    // Reading `*r` without a value is undefined, so the guard also covers a row that fails
    // unexpectedly; `want` in rows with `ok` false is just a filler.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want) << c.in.Literal();
    }
  }
}

TEST(CastTest, Int32KeepsLowBits) {
  // 0x1'0000'0005 is 2^32 + 5, of which the low 32 bits leave 5. 0xFFFFFFFF has all 32 bits set,
  // which is -1 as a signed number; neither input counts as out of range.
  EXPECT_EQ(*ToInt32E(Value(int64_t{0x1'0000'0005})), 5);
  EXPECT_EQ(*ToInt32E(Value("0xFFFFFFFF")), -1);
}

TEST(CastTest, UnsignedErrors) {
  EXPECT_EQ(*ToUintE(Value("0x10")), 16u);
  EXPECT_EQ(ToUintE(Value(-1)).error().message(), "unable to cast negative value");
  // Truncation alone would turn -0.5 into 0, so this requires the sign to be judged on the float
  // itself.
  EXPECT_EQ(ToUintE(Value(-0.5)).error().message(), "unable to cast negative value");
  // A negative text fails in the parser, which takes no sign, and so carries a different message
  // from a negative number.
  EXPECT_EQ(ToUintE(Value("-5")).error().message(), R"(unable to cast "-5" to uint: parsing "-5": invalid syntax)");
  EXPECT_EQ(*ToUintE(Value("18446744073709551615")), UINT64_MAX);
}

TEST(CastTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ToBoolE(Value(t))) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ToBoolE(Value(f))) << f;
  // Only the listed spellings count: mixed case such as "tRUE" and surrounding blanks are refused,
  // not normalised.
  for (const char* bad : {"yes", "on", "tRUE", " true", ""}) EXPECT_FALSE(ToBoolE(Value(bad)).has_value()) << bad;
  EXPECT_FALSE(*ToBoolE(Value()));
  EXPECT_TRUE(*ToBoolE(Value(3)));
  EXPECT_FALSE(*ToBoolE(Value(0)));
  // Integers convert by being non-zero, but a float is refused even when it is exactly 1.
  EXPECT_FALSE(ToBoolE(Value(1.0)).has_value());
}

TEST(CastTest, Durations) {
  struct Case {
    Value in;
    util::Duration want;
    bool ok;
  };
  // Without a unit the number counts nanoseconds and loses its fraction, so "1.5" is 1ns while
  // "1.5h" is 90 minutes. Days are no unit, and a blank before the unit fails. Unlike ToIntE, an
  // empty value or a boolean is an error here.
  const Case cases[] = {
      {Value("30"), 30ns, true},
      {Value("30s"), 30s, true},
      {Value("300ms"), 300ms, true},
      {Value("1.5h"), 90min, true},
      {Value("2h45m"), 2h + 45min, true},
      {Value("-1m"), -1min, true},
      {Value("1.5"), 1ns, true},
      {Value(int64_t{42}), 42ns, true},
      {Value(uint64_t{7}), 7ns, true},
      {Value(2.7), 2ns, true},
      {Value(util::Duration(5s)), 5s, true},
      {Value("abc"), 0ns, false},
      {Value("5 s"), 0ns, false},
      {Value("1d"), 0ns, false},
      {Value(), 0ns, false},
      {Value(true), 0ns, false},
  };
  for (const auto& c : cases) {
    auto r = ToDurationE(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in.Literal();
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want) << c.in.Literal();
    }
  }
}

TEST(CastTest, Sizes) {
  struct Case {
    const char* in;
    uint64_t want;
    bool ok;
  };
  // The unit is split off first and the rest must be an unsigned integer, base prefix included:
  // "0x10kb" is 16 * 1024 = 16384, while "1.5mb", "-1kb" and "kb" leave no such number.
  const Case cases[] = {
      {"1kb", 1024, true},
      {"1 KB", 1024, true},
      {"10mb", 10485760, true},
      {"2GB", 2147483648ULL, true},
      {"100b", 100, true},
      {"100", 100, true},
      {"  512kB  ", 512 * 1024, true},
      {"0x10kb", 16384, true},
      {"5b", 0, false},
      {"1.5mb", 0, false},
      {"-1kb", 0, false},
      {"", 0, false},
      {"kb", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseSizeInBytes(Value(c.in));
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(*ParseSizeInBytes(Value(int64_t{2048})), 2048u);
}

// The number is UINT64_MAX and parses by itself; only the factor 1024 takes it out of range, and
// the message has to show both operands.
TEST(CastTest, SizeOverflowNamesTheMultiplication) {
  auto r = ParseSizeInBytes(Value("18446744073709551615kb"));
  // Asserted rather than expected, since calling error() on a result that holds a value is
  // undefined.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            R"(unable to cast "18446744073709551615kb" to uint: multiplication overflows uint: 18446744073709551615*1024)");
}

TEST(CastTest, StringSlices) {
  EXPECT_EQ(*ToStringSliceE(Value("x y z")), (StringList{"x", "y", "z"}));
  EXPECT_EQ(*ToStringSliceE(Value("  x \t y\n")), (StringList{"x", "y"}));
  // Text holding a JSON array of strings is taken element by element, so the blank inside "a b"
  // does not split it.
  EXPECT_EQ(*ToStringSliceE(Value(R"(["a b", "c"])")), (StringList{"a b", "c"}));
  // Not a list of strings: split at blanks like any other text.
  EXPECT_EQ(*ToStringSliceE(Value("[1, 2]")), (StringList{"[1,", "2]"}));
  EXPECT_EQ(*ToStringSliceE(Value("   ")), StringList{});
  // An element with no text form, here the map, becomes "" and does not fail the whole list. A map
  // passed as the value itself does fail.
  EXPECT_EQ(*ToStringSliceE(Value(List{Value("a"), Value(3), Value(Map{})})), (StringList{"a", "3", ""}));
  EXPECT_EQ(*ToStringSliceE(Value(true)), StringList{"true"});
  EXPECT_FALSE(ToStringSliceE(Value()).has_value());
  EXPECT_FALSE(ToStringSliceE(Value(Map{})).has_value());
}

TEST(CastTest, Strings) {
  EXPECT_EQ(*ToStringE(Value()), "");
  EXPECT_EQ(*ToStringE(Value(12)), "12");
  EXPECT_EQ(*ToStringE(Value(2.5)), "2.5");
  // Large floats are written out in full digits, without an exponent.
  EXPECT_EQ(*ToStringE(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(*ToStringE(Value(false)), "false");
  EXPECT_EQ(*ToStringE(Value(util::Duration(60s))), "1m0s");
  auto err = ToStringE(Value(StringList{"a"}));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), R"(unable to cast []string{"a"} of type []string to string)");
}

TEST(CastTest, Floats) {
  EXPECT_EQ(*ToFloat64E(Value("2.5")), 2.5);
  EXPECT_EQ(*ToFloat64E(Value("+1e3")), 1000.0);
  EXPECT_EQ(*ToFloat64E(Value(3)), 3.0);
  EXPECT_EQ(*ToFloat64E(Value(true)), 1.0);
  // Floats refuse an empty value, where ToIntE gives 0 and ToStringE gives "".
  EXPECT_FALSE(ToFloat64E(Value()).has_value());
  EXPECT_FALSE(ToFloat64E(Value("1.5x")).has_value());
  EXPECT_FALSE(ToFloat64E(Value("")).has_value());
}

TEST(CastTest, Maps) {
  auto m = ToStringMapE(Value(R"({"a": 1, "b": {"c": "d"}})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), Value(1));
  EXPECT_EQ(m->at("b"), Value(Map{{"c", Value("d")}}));
  EXPECT_FALSE(ToStringMapE(Value("{not json")).has_value());
  EXPECT_FALSE(ToStringMapE(Value()).has_value());

  EXPECT_EQ(*ToStringMapStringE(Value(Map{{"a", Value(1)}, {"b", Value(true)}})),
            (StringMapString{{"a", "1"}, {"b", "true"}}));
  // The number 1 becomes "1" when it comes in a Map, but the same entry given as JSON text is an
  // error.
  EXPECT_FALSE(ToStringMapStringE(Value(R"({"a": 1})")).has_value());

  EXPECT_EQ(*ToStringMapStringSliceE(Value(R"({"a": ["x", "y"]})")), (StringMapStringSlice{{"a", {"x", "y"}}}));
  // A lone text becomes a list of one, and list elements that are not texts are converted, so 2
  // reads as "2".
  EXPECT_EQ(*ToStringMapStringSliceE(Value(Map{{"a", Value("x")}, {"b", Value(List{Value("y"), Value(2)})}})),
            (StringMapStringSlice{{"a", {"x"}}, {"b", {"y", "2"}}}));
  EXPECT_FALSE(ToStringMapStringSliceE(Value()).has_value());
}

TEST(CastTest, DateLayouts) {
  using namespace std::chrono;
  // Builds the expected instant in UTC from calendar fields; sys_days turns the date into days
  // since 1970-01-01.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return util::Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
  };
  struct Case {
    const char* in;
    util::Time want;
  };
  // Wanted times are in UTC, so the offset is subtracted: 05:06:07+02:00 is 03:06:07, and 05:06:07
  // -0100 is 06:06:07. Layouts without a time give midnight, and the two-digit year 21 means 2021.
  const Case cases[] = {
      {"2021-03-04T05:06:07Z", at(2021, 3, 4, 5, 6, 7)},
      {"2021-03-04T05:06:07+02:00", at(2021, 3, 4, 3, 6, 7)},
      {"2021-03-04T05:06:07", at(2021, 3, 4, 5, 6, 7)},
      {"Thu, 04 Mar 2021 05:06:07 -0100", at(2021, 3, 4, 6, 6, 7)},
      {"Thu, 04 Mar 2021 05:06:07 UTC", at(2021, 3, 4, 5, 6, 7)},
      {"04 Mar 21 05:06 +0000", at(2021, 3, 4, 5, 6, 0)},
      {"Thursday, 04-Mar-21 05:06:07 GMT", at(2021, 3, 4, 5, 6, 7)},
      {"Thu Mar  4 05:06:07 2021", at(2021, 3, 4, 5, 6, 7)},
      {"Thu Mar  4 05:06:07 UTC 2021", at(2021, 3, 4, 5, 6, 7)},
      {"Thu Mar 04 05:06:07 +0000 2021", at(2021, 3, 4, 5, 6, 7)},
      {"2021-03-04 05:06:07.5 +0000 UTC", at(2021, 3, 4, 5, 6, 7) + 500ms},
      {"2021-03-04", at(2021, 3, 4, 0, 0, 0)},
      {"04 Mar 2021", at(2021, 3, 4, 0, 0, 0)},
      {"2021-03-04T05:06:07+0100", at(2021, 3, 4, 4, 6, 7)},
      {"2021-03-04 05:06:07 -01:00", at(2021, 3, 4, 6, 6, 7)},
      {"2021-03-04 05:06:07 -0100", at(2021, 3, 4, 6, 6, 7)},
      {"2021-03-04 05:06:07Z", at(2021, 3, 4, 5, 6, 7)},
      {"2021-03-04 05:06:07", at(2021, 3, 4, 5, 6, 7)},
      {"2021-03-04T05:06:07.123Z", at(2021, 3, 4, 5, 6, 7) + 123ms},
  };
  for (const auto& c : cases) {
    auto r = ToTimeE(Value(c.in));
    // Ends the test at the first layout that fails, because the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The text fits the "2006-01-02" layout, but February has no day 30, so it must fail instead of
  // rolling over into March.
  EXPECT_EQ(ToTimeE(Value("2021-02-30")).error().message(), "unable to parse date: 2021-02-30");
  EXPECT_FALSE(ToTimeE(Value("yesterday")).has_value());
  // A bare integer counts seconds since 1970-01-01 UTC: 86400 is exactly one day.
  EXPECT_EQ(*ToTimeE(Value(int64_t{86400})), at(1970, 1, 2, 0, 0, 0));
  EXPECT_FALSE(ToTimeE(Value()).has_value());
}

}  // namespace
}  // namespace kelvane::cascara
