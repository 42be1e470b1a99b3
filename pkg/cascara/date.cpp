// Dates as text: the layouts a configuration value may use, written with
// the reference date Mon Jan 2 15:04:05 MST 2006 as their pattern.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/cascara/cast.h"
#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cascara {
namespace {

using util::Error;

// The pieces a layout can hold. NextChunk recognises them and ParseLayout has one case for each,
// so a new token needs a change in both.
enum class Tok {
  Literal,
  Year4,       // 2006
  Year2,       // 06
  Month2,      // 01
  MonthAbbr,   // Jan
  MonthFull,   // January
  Day2,        // 02
  UnderDay,    // _2
  WeekAbbr,    // Mon
  WeekFull,    // Monday
  Hour,        // 15
  Hour12,      // 3
  Minute,      // 04
  Second,      // 05
  FracFixed,   // .000 (n digits)
  FracOpt,     // .999 (optional)
  PM,          // PM
  ZoneName,    // MST
  NumTZ,       // -0700
  NumColonTZ,  // -07:00
  ISOTZ,       // Z0700
  ISOColonTZ,  // Z07:00
};

// The text of a chunk views either the layout or the static token table. Its length is what
// ParseLayout cuts from the layout, so it must match the layout text exactly.
struct Chunk {
  Tok tok;
  std::string_view text;  // literal text, or the token's own text
  int digits = 0;         // fraction digits
};

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits the layout at its first token.
Chunk NextChunk(std::string_view l) {
  struct Named {
    std::string_view text;
    Tok tok;
  };
  // The first match wins, so a longer name must stand before its own prefix: with Jan ahead of
  // January, the rest "uary" would be taken for literal text.
  static constexpr Named kNamed[] = {
      {"January", Tok::MonthFull}, {"Jan", Tok::MonthAbbr},     {"Monday", Tok::WeekFull}, {"Mon", Tok::WeekAbbr},
      {"MST", Tok::ZoneName},      {"2006", Tok::Year4},        {"01", Tok::Month2},       {"02", Tok::Day2},
      {"04", Tok::Minute},         {"05", Tok::Second},         {"06", Tok::Year2},        {"15", Tok::Hour},
      {"_2", Tok::UnderDay},       {"3", Tok::Hour12},          {"PM", Tok::PM},           {"-07:00", Tok::NumColonTZ},
      {"-0700", Tok::NumTZ},       {"Z07:00", Tok::ISOColonTZ}, {"Z0700", Tok::ISOTZ},
  };
  for (const auto& n : kNamed) {
    if (StartsWith(l, n.text)) return {n.tok, n.text};
  }
  // A point followed by a run of equal 0s or 9s is a fraction, unless another digit comes right
  // after: ".000" has three digits, whereas in ".0001" the point is a plain character.
  if (l.size() >= 2 && l[0] == '.' && (l[1] == '0' || l[1] == '9')) {
    size_t j = 1;
    while (j < l.size() && l[j] == l[1]) j++;
    if (j == l.size() || !(l[j] >= '0' && l[j] <= '9')) {
      return {l[1] == '0' ? Tok::FracFixed : Tok::FracOpt, l.substr(0, j), static_cast<int>(j - 1)};
    }
  }
  // Literals are cut one character at a time, so the next position is again tested for a token. In
  // "2006-01" the dash is a literal and 01 is then found as the month.
  return {Tok::Literal, l.substr(0, 1)};
}


// Reads one or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& v, bool fixed, int* out) {
  // Consumes nothing on failure. Without `fixed`, "3:04" gives 3 and leaves ":04"; with it, a lone
  // digit is refused.
  if (v.empty() || !util::IsDigit(v[0])) return false;
  if (v.size() < 2 || !util::IsDigit(v[1])) {
    if (fixed) return false;
    *out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  *out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Reads exactly n digits or fails, changing neither the view nor the result on failure. Digits
// after the n-th are left for the next token.
bool GetDigits(std::string_view& v, size_t n, int* out) {
  if (v.size() < n) return false;
  int x = 0;
  for (size_t i = 0; i < n; i++) {
    if (!util::IsDigit(v[i])) return false;
    x = x * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  *out = x;
  return true;
}


// Case-insensitive match of one of the names; returns its index.
int Lookup(std::string_view& v, const std::string_view* names, int count) {
  // Gives the index from 0, so month callers add one, and -1 when nothing matches. The matched
  // name is cut from v.
  for (int i = 0; i < count; i++) {
    std::string_view n = names[i];
    if (v.size() < n.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < n.size() && eq; j++) eq = util::AsciiLower(v[j]) == util::AsciiLower(n[j]);
    if (eq) {
      v.remove_prefix(n.size());
      return i;
    }
  }
  return -1;
}

constexpr std::string_view kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kMonthFull[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kWeekAbbr[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kWeekFull[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Reads a fraction of a second: the digits after "." or ",".
bool GetFraction(std::string_view& v, size_t n, int64_t* nanos) {
  // v starts at the separator.
  if (v.size() < n + 1) return false;
  int64_t x = 0;
  size_t i = 1;
  for (; i <= n; i++) {
    if (!util::IsDigit(v[i])) return false;
    // Digits after the ninth are still checked but dropped, so finer fractions are cut off, not
    // rounded, and x cannot overflow.
    if (i <= 9) x = x * 10 + (v[i] - '0');
  }
  // Scales to nanoseconds: for ".5", n is 1, the loop multiplies by ten eight times and 5 becomes
  // 500000000.
  for (size_t k = std::min<size_t>(n, 9); k < 9; k++) x *= 10;
  v.remove_prefix(n + 1);
  *nanos = x;
  return true;
}

size_t CountDigits(std::string_view v, size_t from) {
  size_t i = from;
  while (i < v.size() && util::IsDigit(v[i])) i++;
  return i - from;
}

// Zone abbreviations: three to five capitals (or GMT with an offset).
bool GetZoneName(std::string_view& v, int* offset) {
  if (StartsWith(v, "UTC")) {
    v.remove_prefix(3);
    *offset = 0;
    return true;
  }
  if (StartsWith(v, "GMT")) {
    v.remove_prefix(3);
    *offset = 0;
    // GMT may carry an offset in whole hours up to 14: "GMT-3" gives -10800 seconds. UTC takes
    // none, so a sign after it is left in the value.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      int sign = v[0] == '-' ? -1 : 1;
      std::string_view w = v.substr(1);
      int h = 0;
      if (!GetNum(w, false, &h) || h > 14) return false;
      v = w;
      *offset = sign * h * 3600;
    }
    return true;
  }
  size_t n = 0;
  while (n < v.size() && n < 5 && v[n] >= 'A' && v[n] <= 'Z') n++;
  // Shorter runs of capitals are not zone names. The count stops at five, so a sixth capital stays
  // in the value and must match the rest of the layout.
  if (n < 3) return false;
  // Names we do not know read as offset 0.
  v.remove_prefix(n);
  *offset = 0;
  return true;
}

bool GetNumericZone(std::string_view& v, bool colon, int* offset) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return false;
  int sign = v[0] == '-' ? -1 : 1;
  // Works on a copy, so v moves on only when the whole offset has been read.
  std::string_view w = v.substr(1);
  int h = 0, m = 0;
  if (!GetDigits(w, 2, &h)) return false;
  if (colon) {
    if (w.empty() || w[0] != ':') return false;
    w.remove_prefix(1);
  }
  if (!GetDigits(w, 2, &m)) return false;
  // Bounds the parts before they are combined; "-07:30" gives -(7 * 3600 + 30 * 60) = -27000
  // seconds.
  if (h > 24 || m > 59) return false;
  v = w;
  *offset = sign * (h * 3600 + m * 60);
  return true;
}

// Fields that a layout does not mention keep these defaults, so a bare date means midnight UTC.
// The offset is in seconds, positive east of UTC.
struct Parsed {
  int year = 0, month = 1, day = 1, hour = 0, min = 0, sec = 0;
  int64_t nanos = 0;
  int pm = -1;  // -1 none, 0 AM, 1 PM
  int offset = 0;
};

// Parses `value` by `layout`; false when it does not match.
bool ParseLayout(std::string_view layout, std::string_view value, Parsed* p) {
  // Layout and value are consumed in step, one chunk at a time. On false, *p may be partly filled,
  // so the caller must not reuse it for another attempt.
  while (!layout.empty()) {
    Chunk c = NextChunk(layout);
    layout.remove_prefix(c.text.size());
    switch (c.tok) {
      case Tok::Literal:
        if (value.empty() || value[0] != c.text[0]) return false;
        value.remove_prefix(1);
        break;
      case Tok::Year4:
        if (!GetDigits(value, 4, &p->year)) return false;
        break;
      case Tok::Year2:
        if (!GetDigits(value, 2, &p->year)) return false;
        // Two-digit years turn at 69: 69 becomes 1969 and 68 becomes 2068.
        p->year += p->year >= 69 ? 1900 : 2000;
        break;
      case Tok::Month2:
        if (!GetNum(value, true, &p->month) || p->month < 1 || p->month > 12) return false;
        break;
      case Tok::MonthAbbr: {
        int m = Lookup(value, kMonthAbbr, 12);
        if (m < 0) return false;
        p->month = m + 1;
        break;
      }
      case Tok::MonthFull: {
        int m = Lookup(value, kMonthFull, 12);
        if (m < 0) return false;
        p->month = m + 1;
        break;
      }
      case Tok::Day2:
        // Only the digits are read here. Whether the month has such a day is decided in ToTime,
        // since the year and month may come later in the layout.
        if (!GetNum(value, true, &p->day)) return false;
        break;
      case Tok::UnderDay:
        // The padding blank is optional, so " 5", "5" and "15" are all accepted.
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (!GetNum(value, false, &p->day)) return false;
        break;
      case Tok::WeekAbbr:
        // The weekday has to be a known name but is not compared with the date.
        if (Lookup(value, kWeekAbbr, 7) < 0) return false;
        break;
      case Tok::WeekFull:
        if (Lookup(value, kWeekFull, 7) < 0) return false;
        break;
      case Tok::Hour:
        if (!GetNum(value, false, &p->hour) || p->hour > 23) return false;
        break;
      case Tok::Hour12:
        if (!GetNum(value, false, &p->hour) || p->hour > 12) return false;
        break;
      case Tok::Minute:
        if (!GetNum(value, true, &p->min) || p->min > 59) return false;
        break;
      case Tok::Second: {
        if (!GetNum(value, true, &p->sec) || p->sec > 59) return false;
        // A fraction may follow even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && util::IsDigit(value[1])) {
          // If the layout has its own fraction token next, the fraction is left for it. Otherwise
          // it is consumed here, which lets "12:00:00.25Z" match a layout of just 15:04:05Z07:00.
          // An exhausted layout counts as having no such token.
          Chunk next = layout.empty() ? Chunk{Tok::Literal, {}} : NextChunk(layout);
          if (next.tok == Tok::FracFixed || next.tok == Tok::FracOpt) break;
          if (!GetFraction(value, CountDigits(value, 1), &p->nanos)) return false;
        }
        break;
      }
      case Tok::FracFixed:
        if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
        // Takes exactly as many digits as the layout shows. With ".000", a fourth digit stays in
        // the value and makes the match fail later.
        if (!GetFraction(value, static_cast<size_t>(c.digits), &p->nanos)) return false;
        break;
      case Tok::FracOpt:
        // An absent fraction is no mismatch: the token is passed over and the value left
        // untouched.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !util::IsDigit(value[1])) break;
        if (!GetFraction(value, CountDigits(value, 1), &p->nanos)) return false;
        break;
      case Tok::PM:
        if (StartsWith(value, "PM")) {
          p->pm = 1;
        } else if (StartsWith(value, "AM")) {
          p->pm = 0;
        } else {
          return false;
        }
        value.remove_prefix(2);
        break;
      case Tok::ZoneName:
        if (!GetZoneName(value, &p->offset)) return false;
        break;
      case Tok::NumTZ:
        if (!GetNumericZone(value, false, &p->offset)) return false;
        break;
      case Tok::NumColonTZ:
        if (!GetNumericZone(value, true, &p->offset)) return false;
        break;
      case Tok::ISOTZ:
      case Tok::ISOColonTZ:
        // Z stands for offset 0; anything else must be a signed offset, with a colon if the layout
        // has one.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          p->offset = 0;
        } else if (!GetNumericZone(value, c.tok == Tok::ISOColonTZ, &p->offset)) {
          return false;
        }
        break;
    }
  }
  // Text left over after the layout is a mismatch, so "2024-01-02 x" is not taken for a bare date.
  if (!value.empty()) return false;
  // Applied after the loop because AM or PM follows the hour in the value: 3 PM becomes 15, 12 AM
  // becomes 0, and 12 PM stays 12.
  if (p->pm == 1 && p->hour < 12) p->hour += 12;
  if (p->pm == 0 && p->hour == 12) p->hour = 0;
  return true;
}

// StringToDate tries these from top to bottom and takes the first that matches and converts, so
// the order settles texts that fit more than one layout.
constexpr std::string_view kLayouts[] = {
    "2006-01-02T15:04:05Z07:00",                 // RFC 3339
    "2006-01-02T15:04:05",                       // RFC 3339 without zone
    "Mon, 02 Jan 2006 15:04:05 -0700",           // RFC 1123, numeric zone
    "Mon, 02 Jan 2006 15:04:05 MST",             // RFC 1123
    "02 Jan 06 15:04 -0700",                     // RFC 822, numeric zone
    "02 Jan 06 15:04 MST",                       // RFC 822
    "Monday, 02-Jan-06 15:04:05 MST",            // RFC 850
    "Mon Jan _2 15:04:05 2006",                  // asctime
    "Mon Jan _2 15:04:05 MST 2006",              // Unix date
    "Mon Jan 02 15:04:05 -0700 2006",            // date with numeric zone
    "2006-01-02 15:04:05.999999999 -0700 MST",   // the time's own text form
    "2006-01-02",
    "02 Jan 2006",
    "2006-01-02T15:04:05-0700",
    "2006-01-02 15:04:05 -07:00",
    "2006-01-02 15:04:05 -0700",
    "2006-01-02 15:04:05Z07:00",
    "2006-01-02 15:04:05Z0700",
    "2006-01-02 15:04:05",
    "3:04PM",
    "Jan _2 15:04:05",
    "Jan _2 15:04:05.000",
    "Jan _2 15:04:05.000000",
    "Jan _2 15:04:05.000000000",
};

// Turns the parsed fields into a UTC time point, or fails if the date does not exist or lies
// outside the range.
std::expected<util::Time, Error> ToTime(const Parsed& p) {
  using namespace std::chrono;
  year_month_day ymd{year(p.year), month(static_cast<unsigned>(p.month)), day(static_cast<unsigned>(p.day))};
  if (!ymd.ok()) return std::unexpected(Error("day out of range"));
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset gives UTC: 15:00 at -07:00 has offset -25200 and becomes 22:00.
  int64_t secs = days * 86400 + p.hour * 3600 + p.min * 60 + p.sec - p.offset;
  // sys_time<nanoseconds> spans the years 1677 to 2262.
  if (secs > 9223372035 || secs < -9223372035) return std::unexpected(Error("year out of range"));
  // Cannot overflow: at the limit, 9223372035 seconds plus 999999999 nanoseconds are
  // 9223372035999999999, below the 64-bit maximum of 9223372036854775807.
  return util::Time(util::Duration(secs * 1000000000 + p.nanos));
}

struct Civil {
  int year;
  unsigned month, day;
  int64_t hour, min, sec, nanos;
};

Civil ToCivil(util::Time t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the rest is not negative even before 1970: one nanosecond
  // before the epoch is 31 December 1969, 23:59:59.999999999.
  auto d = floor<days>(t);
  year_month_day ymd(d);
  auto rest = t - d;
  int64_t ns = rest.count();
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               ns / 3600000000000LL,
               ns / 60000000000LL % 60,
               ns / 1000000000LL % 60,
               ns % 1000000000LL};
}

std::string FracText(int64_t nanos) {
  // Zero must return early, as the loop below would strip its digits down to a bare point.
  // Otherwise it stops at the last non-zero digit: 500000000 gives ".500000000" and then ".5".
  if (nanos == 0) return "";
  std::string f = util::Sprintf(".%09d", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

std::expected<util::Time, Error> StringToDate(std::string_view s) {
  for (std::string_view layout : kLayouts) {
    // A fresh Parsed for each layout, so fields set by a failed attempt do not leak into the next.
    Parsed p;
    if (!ParseLayout(layout, s, &p)) continue;
    auto t = ToTime(p);
    // A match that ToTime rejects does not end the search. Its specific error is dropped, and if
    // no later layout fits, the caller gets the general message with the input.
    if (t) return t;
  }
  return std::unexpected(util::Errorf("unable to parse date: %s", s));
}

// Gives, for example, "2024-01-02 03:04:05.5 +0000 UTC", a form that the layout ending in "-0700
// MST" reads back.
std::string FormatTime(util::Time t) {
  Civil c = ToCivil(t);
  return util::Sprintf("%04d-%02d-%02d %02d:%02d:%02d%s +0000 UTC", c.year, c.month, c.day, c.hour, c.min, c.sec,
                       FracText(c.nanos));
}

// The form the JSON, TOML and YAML writers use for times, such as 2024-01-02T03:04:05.25Z. It is
// in UTC, and the first entry of kLayouts reads it back, fraction included.
std::string FormatRFC3339Nano(util::Time t) {
  Civil c = ToCivil(t);
  return util::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d%sZ", c.year, c.month, c.day, c.hour, c.min, c.sec,
                       FracText(c.nanos));
}

}  // namespace kelvane::cascara
