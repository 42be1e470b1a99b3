#include "pkg/util/rfc3339.h"

#include <cstdint>

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::util {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1000000000;

void Put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::string Format(Time t, std::chrono::minutes offset, bool nanos) {
  if (offset <= -std::chrono::hours(24) || offset >= std::chrono::hours(24)) offset = std::chrono::minutes(0);
  // Work in seconds and a non-negative fraction so that times before 1970
  // (negative counts) split the same way as later ones.
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs--;
  }
  secs += std::chrono::duration_cast<std::chrono::seconds>(offset).count();
  int64_t day = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    day--;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day))};

  std::string out;
  out.reserve(36);
  const int year = static_cast<int>(ymd.year());
  Put2(out, static_cast<unsigned>(year / 100));
  Put2(out, static_cast<unsigned>(year % 100));
  out += '-';
  Put2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  Put2(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  Put2(out, static_cast<unsigned>(sod / 3600));
  out += ':';
  Put2(out, static_cast<unsigned>(sod / 60 % 60));
  out += ':';
  Put2(out, static_cast<unsigned>(sod % 60));
  if (nanos && frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') n--;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  const int64_t off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    const int64_t a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    Put2(out, static_cast<unsigned>(a / 60));
    out += ':';
    Put2(out, static_cast<unsigned>(a % 60));
  }
  return out;
}


// Reads s[at, at+n) as a decimal number; false unless all are digits.
bool Num(std::string_view s, size_t at, size_t n, int* v) {
  int x = 0;
  for (size_t i = at; i < at + n; i++) {
    if (!IsDigit(s[i])) return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t, std::chrono::minutes offset) { return Format(t, offset, false); }

std::string FormatRFC3339Nano(Time t, std::chrono::minutes offset) { return Format(t, offset, true); }

std::expected<Time, Error> ParseRFC3339(std::string_view s) {
  auto fail = [&](const char* why) { return std::unexpected(Errorf("parsing time %q: %s", s, why)); };
  // 2006-01-02T15:04:05
  constexpr size_t kDateTime = 19;
  if (s.size() < kDateTime) return fail("too short for a date and time");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail("expected the form 2006-01-02T15:04:05");
  }
  int year, month, day, hour, minute, second;
  if (!Num(s, 0, 4, &year) || !Num(s, 5, 2, &month) || !Num(s, 8, 2, &day) || !Num(s, 11, 2, &hour) ||
      !Num(s, 14, 2, &minute) || !Num(s, 17, 2, &second)) {
    return fail("expected the form 2006-01-02T15:04:05");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t i = kDateTime;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    const size_t start = i;
    int64_t scale = kNanosPerSecond;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[i] - '0') * scale;
      }
    }
    if (i == start) return fail("missing digits after the decimal point");
  }

  int64_t offset_secs = 0;
  const std::string_view zone = s.substr(i);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !Num(zone, 1, 2, &oh) ||
        !Num(zone, 4, 2, &om)) {
      return fail(zone.empty() ? "missing time zone (Z or +hh:mm)" : "bad time zone, expected Z or +hh:mm");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset_secs = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset_secs = -offset_secs;
  }

  const int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  const int64_t secs = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // Time counts nanoseconds in 64 bits.
  const __int128 total = static_cast<__int128>(secs) * kNanosPerSecond + nsec;
  if (total > INT64_MAX || total < INT64_MIN) return fail("out of the range of time stamps");
  return Time(nanoseconds(static_cast<int64_t>(total)));
}

}  // namespace kelvane::util
