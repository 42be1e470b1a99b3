#include "pkg/util/ascii.h"
#include "pkg/util/duration.h"

#include <cstdint>

namespace kelvane::util {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed, into the
// tail of buf ending at w; returns the new start.
int FmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

// The duration parser quotes input the way its error texts always have:
// printable ASCII kept (with \" and \\ escaped), every other byte as \xNN.
std::string QuoteDurationText(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteDurationText(orig));
}

constexpr uint64_t kTop = uint64_t{1} << 63;


// Consumes the leading [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    if (v > kTop / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kTop) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes the leading [0-9]* of a fraction. Digits past what fits only
// stop adding precision; they are never an error.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    if (overflow) continue;
    if (v > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" /* U+00B5 micro sign */ || u == "\xce\xbcs" /* U+03BC mu */) return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

}  // namespace

std::expected<Duration, Error> ParseDuration(std::string_view orig) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0" needs no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::unexpected(InvalidDuration(orig));

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::unexpected(InvalidDuration(orig));
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return std::unexpected(InvalidDuration(orig));
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::unexpected(InvalidDuration(orig));  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    if (i == 0) {
      return std::unexpected(Error("time: missing unit in duration " + QuoteDurationText(orig)));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return std::unexpected(Error("time: unknown unit " + QuoteDurationText(u) + " in duration " +
                                   QuoteDurationText(orig)));
    }
    if (v > kTop / unit) return std::unexpected(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // Doubles keep fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return std::unexpected(InvalidDuration(orig));
    }
    // Checked before adding: two terms of 1<<63 would wrap to zero.
    if (v > kTop - d) return std::unexpected(InvalidDuration(orig));
    d += v;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kTop - 1) return std::unexpected(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace kelvane::util
