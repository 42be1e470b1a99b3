/*
 * Checks that instants are written as text and parsed back without loss, down to one nanosecond
 * and out to both ends of a signed 64-bit nanosecond count. Two tables pin exact output strings
 * and exact parsed instants, and a third pins whole error messages. A last test sends random
 * instants and offsets through both formatters and back into the parser, which covers combinations
 * the tables do not list. The tests share only constants and one helper, so they can run in any
 * order.
 */
#include "pkg/util/rfc3339.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace kelvane::util {
namespace {

using namespace std::chrono_literals;

// Takes a signed count of nanoseconds since 1970, so -1 is the last nanosecond of 1969.
Time At(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

const Time kMaxTime = At(std::numeric_limits<int64_t>::max());
const Time kMinTime = At(std::numeric_limits<int64_t>::min());

TEST(FormatRFC3339, Table) {
  struct Case {
    Time t;
    std::chrono::minutes offset;
    const char* nano;
    // The fraction is cut towards the past, not towards zero: one nanosecond before 1970 gives
    // 23:59:59, not 00:00:00.
    const char* secs;
  };
  // 1700000000 seconds is 2023-11-14T22:13:20Z. The product, 1.7e18, fits in int64_t, whose limit
  // is about 9.2e18.
  const int64_t base = 1700000000LL * 1000000000LL;
  const Case cases[] = {
      {At(0), 0min, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(base + 123456789), 0min, "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20Z"},
      // Trailing zeros of the fraction go; a whole second has none.
      {At(base + 500000000), 0min, "2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20Z"},
      {At(base + 120000000), 0min, "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20Z"},
      {At(base + 1), 0min, "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z"},
      // Before 1970 the fraction still counts up from the second before.
      {At(-1), 0min, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {At(-1000000000), 0min, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {At(0), 120min, "1970-01-01T02:00:00+02:00", "1970-01-01T02:00:00+02:00"},
      {At(0), -330min, "1969-12-31T18:30:00-05:30", "1969-12-31T18:30:00-05:30"},
      {At(base + 250000000), 60min, "2023-11-14T23:13:20.25+01:00", "2023-11-14T23:13:20+01:00"},
      {At(1709208000LL * 1000000000LL), 0min, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {kMaxTime, 0min, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {kMinTime, 0min, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
  };
  // Each row goes through both formatters, so the two forms must agree on date, time and offset
  // and differ only in the fraction.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.secs);
  }
}

TEST(ParseRFC3339, ValidForms) {
  const int64_t base = 1700000000LL * 1000000000LL;
  struct Case {
    const char* in;
    // The instant in UTC, with the written offset taken off: 00:13:20+02:00 on the 15th is
    // 22:13:20Z on the 14th.
    Time want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", At(0)},
      {"2023-11-14T22:13:20Z", At(base)},
      {"2023-11-14T22:13:20.123456789Z", At(base + 123456789)},
      {"2023-11-14T22:13:20.5Z", At(base + 500000000)},
      {"2023-11-14T22:13:20.000000001Z", At(base + 1)},
      // Digits past nanoseconds are ignored, not rounded.
      {"2023-11-14T22:13:20.1234567899999Z", At(base + 123456789)},
      {"2023-11-15T00:13:20+02:00", At(base)},
      {"2023-11-14T16:43:20.5-05:30", At(base + 500000000)},
      {"2023-11-14T22:13:20+00:00", At(base)},
      {"2023-11-14T22:13:20-00:00", At(base)},
      {"1969-12-31T23:59:59.999999999Z", At(-1)},
      {"2024-02-29T12:00:00Z", At(1709208000LL * 1000000000LL)},
      {"2000-02-29T00:00:00Z", At(951782400LL * 1000000000LL)},
      {"2262-04-11T23:47:16.854775807Z", kMaxTime},
      {"1677-09-21T00:12:43.145224192Z", kMinTime},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Stops the test here on failure, because the next line reads the value. The error is only
    // evaluated when the check fails, so a parsed value is never asked for one.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // Comparing the raw counts makes a mismatch show up as two nanosecond numbers.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
    EXPECT_EQ(ParseRFC3339Nano(c.in), got);
  }
}

TEST(ParseRFC3339, Errors) {
  struct Case {
    const char* in;
    // Only the part after the quoted input; the loop adds the common prefix.
    const char* reason;
  };
  const Case cases[] = {
      {"", "too short for a date and time"},
      {"2023-11-14", "too short for a date and time"},
      {"2023-11-14 22:13:20Z", "expected the form 2006-01-02T15:04:05"},
      {"2023-11-14t22:13:20Z", "expected the form 2006-01-02T15:04:05"},
      {"2023-1a-14T22:13:20Z", "expected the form 2006-01-02T15:04:05"},
      {"+023-11-14T22:13:20Z", "expected the form 2006-01-02T15:04:05"},
      {"2023-13-01T00:00:00Z", "month out of range"},
      {"2023-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2023-04-31T00:00:00Z", "day out of range"},
      {"2023-04-00T00:00:00Z", "day out of range"},
      {"2023-11-14T24:00:00Z", "hour out of range"},
      {"2023-11-14T22:60:00Z", "minute out of range"},
      {"2023-11-14T22:13:60Z", "second out of range"},
      {"2023-11-14T22:13:20", "missing time zone (Z or +hh:mm)"},
      {"2023-11-14T22:13:20.5", "missing time zone (Z or +hh:mm)"},
      {"2023-11-14T22:13:20.Z", "missing digits after the decimal point"},
      {"2023-11-14T22:13:20z", "bad time zone, expected Z or +hh:mm"},
      {"2023-11-14T22:13:20+0200", "bad time zone, expected Z or +hh:mm"},
      {"2023-11-14T22:13:20+02", "bad time zone, expected Z or +hh:mm"},
      {"2023-11-14T22:13:20Zjunk", "bad time zone, expected Z or +hh:mm"},
      {"2023-11-14T22:13:20+24:00", "time zone offset out of range"},
      {"2023-11-14T22:13:20+02:60", "time zone offset out of range"},
      // Instants a 64-bit nanosecond count cannot hold.
      {"2262-04-11T23:47:16.854775808Z", "out of the range of time stamps"},
      {"1677-09-21T00:12:43.145224191Z", "out of the range of time stamps"},
      {"0001-01-01T00:00:00Z", "out of the range of time stamps"},
      {"9999-12-31T23:59:59Z", "out of the range of time stamps"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // The input is pasted in unchanged, which works because no row holds a byte that the message
    // would escape.
    EXPECT_EQ(got.error().message(), std::string("parsing time \"") + c.in + "\": " + c.reason);
  }
  // Bytes that are not text are quoted, not copied into the message.
  auto got = ParseRFC3339(std::string_view("2023-11-14T22:13:20\n\0", 21));
  // The input's length is given as 21, 19 characters plus the line feed and the zero byte, since a
  // plain C string would end before the zero.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "parsing time \"2023-11-14T22:13:20\\n\\x00\": bad time zone, expected Z or +hh:mm");
}

TEST(ParseRFC3339, ReadsBackWhatIsWritten) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 2000; n++) {
    // The cast maps the full unsigned range onto int64_t, so about half the instants fall before
    // 1970.
    const Time t = At(static_cast<int64_t>(rng()));
    // The remainder is 0 to 2878, and taking off 1439 gives -1439 to 1439 minutes, at most 23:59
    // either way. The cast to int comes before the subtraction, which would otherwise wrap around
    // in unsigned arithmetic.
    const auto offset = std::chrono::minutes(static_cast<int>(rng() % (2 * 24 * 60 - 1)) - (24 * 60 - 1));
    const std::string nano = FormatRFC3339Nano(t, offset);
    auto back = ParseRFC3339(nano);
    ASSERT_TRUE(back.has_value()) << nano << ": " << back.error().message();
    EXPECT_EQ(*back, t) << nano;

    const std::string secs = FormatRFC3339(t, offset);
    back = ParseRFC3339(secs);
    // The range starts at 00:12:43.145224192, so an instant in the rest of that second is written
    // as 00:12:43, which lies before the start and is refused.
    if (!back.has_value()) {
      // Only the very first second of the range cannot be read back whole.
      EXPECT_LT(t, kMinTime + 1s) << secs;
      continue;
    }
    // floor rounds towards the past, as the formatter does; a duration_cast would turn -0.5 s into
    // 0 and fail for instants before 1970.
    EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(t)) << secs;
  }
}

}  // namespace
}  // namespace kelvane::util
