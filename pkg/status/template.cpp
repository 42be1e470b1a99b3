/*
 * Turns values from a parsed JSON tree into short display texts: grouped numbers, times,
 * durations, percentages, titles and bracketed result words. Value reads the tree tolerantly, so a
 * lookup that finds nothing gives an absent value that can be looked into again. The number
 * formatters taking a Value go through Value::Number and give kNoValue for anything that is not a
 * number. Time output depends on the process time zone.
 */
#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "pkg/diagnose/color.h"
#include "pkg/status/internal/template.h"
#include "pkg/util/duration.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/unicode/unicode.h"

namespace kelvane::status {

// ---- Value ----------------------------------------------------------------------------------

Value Value::operator[](std::string_view key) const {
  // Anything but an object, absent and null included, gives an absent value, so v["a"]["b"] needs
  // no check in between.
  if (!IsMap()) return Absent();
  auto it = p_->find(key);
  if (it == p_->end()) return Absent();
  return Value(*it);
}

Value::operator bool() const {
  if (p_ == nullptr) return false;
  switch (p_->type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return p_->get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return p_->get<double>() != 0;
    case nlohmann::json::value_t::string:
      return !p_->get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !p_->empty();
    default:
      return false;
  }
}

// Text is counted in bytes, unlike StringLength. Numbers, booleans, null and absent values give 0,
// which covers null or absent warnings in CheckStatus.
size_t Value::Len() const {
  if (IsText()) return p_->get_ref<const std::string&>().size();
  if (IsList() || IsMap()) return p_->size();
  return 0;
}

std::string Value::Plain() const {
  if (p_ == nullptr) return kNoValue;
  switch (p_->type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return p_->get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers also pass through double, so 1500000 comes out as 1.5e+06 and integers beyond
      // 2^53 may be rounded.
      return util::FormatFloatShortest(p_->get<double>());
    case nlohmann::json::value_t::string:
      return p_->get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      Items([&](Value v) {
        if (!first) out += ' ';
        first = false;
        out += v.Plain();
      });
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      Each([&](std::string_view k, Value v) {
        if (!first) out += ' ';
        first = false;
        out.append(k).append(":").append(v.Plain());
      });
      return out + "]";
    }
    default:
      return kNoValue;
  }
}

std::string Value::Text() const { return IsText() ? p_->get<std::string>() : std::string(); }

double Value::Number(bool* ok) const {
  if (ok != nullptr) *ok = IsNumber();
  return IsNumber() ? p_->get<double>() : 0;
}

void Value::Each(const std::function<void(std::string_view, Value)>& fn) const {
  if (!IsMap()) return;
  // Objects are kept in key order by the library's default map.
  for (auto it = p_->begin(); it != p_->end(); ++it) fn(it.key(), Value(it.value()));
}

void Value::Items(const std::function<void(Value)>& fn) const {
  if (!IsList()) return;
  for (const auto& e : *p_) fn(Value(e));
}

// ---- Functions ------------------------------------------------------------------------------

size_t StringLength(std::string_view text) {
  // ASCII decomposes to itself, one segment per byte.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text.size();
  }
  size_t segments = 0;
  bool first = true;
  for (char32_t c : unicode::NormalizeNFKD(text)) {
    // A segment starts at every starter; marks before the first starter
    // form a segment of their own.
    if (unicode::CombiningClass(c) == 0 || first) segments++;
    first = false;
  }
  return segments;
}

std::string PrintDashes(std::string_view text, std::string_view dash) {
  std::string out;
  for (size_t i = StringLength(text); i > 0; i--) out.append(dash);
  return out;
}

namespace {

// Digits come out lowest first, so they are gathered in buf and copied backwards. The width is a
// minimum that counts digits only, without the sign: 5 at width 2 gives 05, and -5 gives -05.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool neg = v < 0;
  // Negating v directly would overflow for the smallest int64_t. Adding 1 first avoids that: -5
  // becomes -4, then 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) out += '-';
  for (int i = n; i < width; i++) out += '0';
  while (n > 0) out += buf[--n];
}

// "2006-01-02 15:04:05.999 MST".
std::string TimeText(const struct tm& tm, int64_t nsec, const char* zone) {
  std::string out;
  out.reserve(32);
  AppendDigits(out, static_cast<int64_t>(tm.tm_year) + 1900, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += ' ';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  // Padding to three digits keeps the place value: 5 ms gives .005, and 120 ms gives 120, then .12
  // once the trailing zeros go. With ms not 0, a non-zero digit stops that loop before frac is
  // empty.
  int64_t ms = nsec / 1000000;
  if (ms != 0) {
    std::string frac;
    AppendDigits(frac, ms, 3);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += ' ';
  out += zone;
  return out;
}

// Casting NaN or a double outside the int64_t range is undefined, so those inputs become the
// minimum value. The bound is 2^63: the positive one is excluded, while -2^63 itself fits.
int64_t TruncToInt64(double x) {
  if (std::isnan(x)) return std::numeric_limits<int64_t>::min();
  if (x >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::min();  // out of range, as the runtime does
  if (x < -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int LocalYear(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_year;
}

}  // namespace

std::string FormatUnixTime(double x) {
  // The number is first taken as nanoseconds. 1.6e9 is then only 1.6 s after the epoch, in the
  // epoch's year, so it is reread below as whole seconds; 1.6e18 lands in 2020 and stays
  // nanoseconds.
  const int64_t t = TruncToInt64(x);
  int64_t sec = t / 1000000000;
  int64_t nsec = t % 1000000000;
  // Division rounds toward zero, so -1 gives second 0 and nanosecond -1; borrowing a second makes
  // that -1 and 999999999, which keeps nsec non-negative for TimeText.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  // Only an instant within about a year of the epoch can share its year.
  constexpr int64_t kNearEpoch = 2 * 366 * 86400;
  // Years are compared in local time because west of UTC the epoch itself falls in 1969. The cheap
  // range test comes first and spares instants far from the epoch both conversions.
  if (sec > -kNearEpoch && sec < kNearEpoch && LocalYear(sec) == LocalYear(0)) {
    sec = t;
    nsec = 0;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm local {};
  localtime_r(&tt, &local);
  std::string out = TimeText(local, nsec, local.tm_zone != nullptr ? local.tm_zone : "");
  if (local.tm_gmtoff != 0) {
    struct tm utc {};
    gmtime_r(&tt, &utc);
    out += " / " + TimeText(utc, nsec, "UTC");
  }
  out += " (" + std::to_string(sec * 1000 + nsec / 1000000) + ")";
  return out;
}

std::string FormatUnixTime(Value x) {
  bool ok = false;
  double v = x.Number(&ok);
  return ok ? FormatUnixTime(v) : kNoValue;
}

std::string Humanize(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  std::string frac;
  if (auto dot = s.find('.'); dot != std::string::npos) {
    frac = s.substr(dot);
    s.resize(dot);
  }
  std::string grouped;
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets them with 6 and
    // 3 left. A sign still in s would count as a digit and turn -100 into -,100.
    if (i > 0 && (n - i) % 3 == 0) grouped += ',';
    grouped += s[i];
  }
  return sign + grouped + frac;
}

std::string Humanize(Value x) {
  bool ok = false;
  double v = x.Number(&ok);
  return ok ? Humanize(v) : kNoValue;
}

std::string HumanizeDuration(double x, std::string_view unit) {
  util::Duration d{0};
  if (unit.empty()) {
    double s = std::trunc(x);
    // The limit keeps the seconds within an int64_t of nanoseconds. Larger values and NaN fail the
    // test and leave d at zero.
    if (std::abs(s) < 9.2e9) d = std::chrono::seconds(static_cast<int64_t>(s));
  } else if ((unit == "s" || unit == "ms") && std::abs(x) < 9e9) {
    // The value with six decimals in that unit, as the text form would parse.
    const int64_t micro = std::llround(x * 1e6);
    // micro is millionths of the unit: 0.5 s gives 500000, times 1000 is 500000000 ns; 12.5 ms
    // gives 12500000, which is nanoseconds already.
    d = util::Duration(unit == "s" ? micro * 1000 : micro);
  } else {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", x);
    auto parsed = util::ParseDuration(std::string(buf) + std::string(unit));
    if (parsed) d = *parsed;
  }
  return util::FormatDuration(d);
}

std::string HumanizeDuration(Value x, std::string_view unit) {
  bool ok = false;
  double v = x.Number(&ok);
  return ok ? HumanizeDuration(v, unit) : kNoValue;
}

std::string Percent(Value x) {
  bool ok = false;
  double v = x.Number(&ok);
  if (!ok) return kNoValue;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", v * 100);
  return buf;
}

std::string FormatTitle(std::string_view text) {
  if (text == "os") return "OS";
  std::string spaced;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i > 0 && c >= 'A' && c <= 'Z') spaced += ' ';
    spaced += static_cast<char>(c);
  }
  std::string out;
  bool prevSeparator = true;
  for (char ch : spaced) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (prevSeparator && c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += ch;
    }
    if (c >= 0x80) {
      prevSeparator = false;  // part of a multi-byte letter
    } else {
      // Digits and underscores continue a word, so metric_samples gets one capital, while a-b.c
      // becomes A-B.C.
      prevSeparator = !(std::isalnum(c) || c == '_');
    }
  }
  return out;
}

std::string ToUnsortedList(Value m) {
  std::string out = "[";
  bool first = true;
  m.Each([&](std::string_view k, Value) {
    if (!first) out += ' ';
    first = false;
    out.append(k);
  });
  return out + "]";
}

namespace {

// The text as a JSON list of objects holding texts only.
bool ErrorList(std::string_view text, nlohmann::json& out) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // fails the next test.
  out = nlohmann::json::parse(text, nullptr, false);
  if (!out.is_array()) return false;
  // Checking every member lets the callers take texts out without a type error. An empty list
  // passes, so they test for that before using list[0].
  for (const auto& e : out) {
    if (!e.is_object()) return false;
    for (const auto& [k, v] : e.items()) {
      if (!v.is_string()) return false;
    }
  }
  return true;
}

}  // namespace

std::string LastErrorMessage(std::string_view text) {
  nlohmann::json list;
  if (ErrorList(text, list) && !list.empty() && list[0].contains("message")) {
    return list[0]["message"].get<std::string>();
  }
  return std::string(text);
}

std::string LastErrorTraceback(std::string_view text) {
  nlohmann::json list;
  if (!ErrorList(text, list) || list.empty()) return "No traceback";
  std::string tb = list[0].contains("traceback") ? list[0]["traceback"].get<std::string>() : "";
  std::string out;
  for (char c : tb) {
    out += c;
    // Indentation follows each newline, even the last; the trimming below removes what is left
    // dangling at the end.
    if (c == '\n') out += "      ";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\t' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string CheckStatus(Value stats) {
  Value err = stats["LastError"];
  Value warn = stats["LastWarnings"];
  // Missing and null fields are accepted as no error or no warnings; another type, such as a
  // LastError of 5, gives kNoValue. An error wins over warnings.
  if ((!err.IsAbsent() && !err.IsNull() && !err.IsText()) || (!warn.IsAbsent() && !warn.IsNull() && !warn.IsList())) {
    return kNoValue;
  }
  if (!err.Text().empty()) return "[" + diagnose::Red("ERROR") + "]";
  if (warn.Len() > 0) return "[" + diagnose::Yellow("WARNING") + "]";
  return "[" + diagnose::Green("OK") + "]";
}

std::string ComplianceResult(std::string_view word) {
  if (word == "error") return "[" + diagnose::Red("ERROR") + "]";
  if (word == "failed") return "[" + diagnose::Red("FAILED") + "]";
  if (word == "passed") return "[" + diagnose::Green("PASSED") + "]";
  return "[" + diagnose::Yellow("UNKNOWN") + "]";
}

bool NTPWarning(double offset) { return offset <= -600 || offset >= 3600; }

std::string CheckVersion(Value instances) {
  std::string out;
  bool done = false;
  instances.Each([&](std::string_view, Value v) {
    // Each cannot be stopped early, so done makes later visits do nothing. The first key alone
    // decides: if its version is not text, the result is empty.
    if (done) return;
    done = true;
    out = v["CheckVersion"].Text();
  });
  return out;
}

}  // namespace kelvane::status
