#include "pkg/util/kubernetes/quantity.h"

#include <cctype>

namespace kelvane::kubernetes {

namespace {

constexpr __int128 kNano = 1000000000;

__int128 CeilDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if (a % b != 0 && ((a > 0) == (b > 0))) q++;
  return q;
}

__int128 Pow(__int128 base, int n) {
  __int128 r = 1;
  while (n-- > 0) r *= base;
  return r;
}

util::Error Invalid(std::string_view s) {
  return util::Errorf("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': %q",
                      std::string(s));
}

}  // namespace

int64_t Quantity::Value() const { return static_cast<int64_t>(CeilDiv(nano_, kNano)); }
int64_t Quantity::MilliValue() const { return static_cast<int64_t>(CeilDiv(nano_, 1000000)); }
double Quantity::AsApproximateDouble() const { return static_cast<double>(nano_) / 1e9; }

std::expected<Quantity, util::Error> ParseQuantity(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  __int128 mant = 0;  // all digits read, as one integer
  int fracDigits = 0, digits = 0;
  bool dot = false;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    digits++;
    if (mant < (static_cast<__int128>(1) << 100)) {
      mant = mant * 10 + (c - '0');
      if (dot) fracDigits++;
    } else if (!dot) {
      return std::unexpected(Invalid(s));  // far too large
    }
  }
  if (digits == 0) return std::unexpected(Invalid(s));
  std::string_view suf = s.substr(i);
  // Scale: value = mant * 10^dec10 * 2^bin2 / 10^fracDigits.
  int dec10 = 0, bin2 = 0;
  if (suf.empty()) {
  } else if (suf == "Ki")
    bin2 = 10;
  else if (suf == "Mi")
    bin2 = 20;
  else if (suf == "Gi")
    bin2 = 30;
  else if (suf == "Ti")
    bin2 = 40;
  else if (suf == "Pi")
    bin2 = 50;
  else if (suf == "Ei")
    bin2 = 60;
  else if (suf == "n")
    dec10 = -9;
  else if (suf == "u")
    dec10 = -6;
  else if (suf == "m")
    dec10 = -3;
  else if (suf == "k")
    dec10 = 3;
  else if (suf == "M")
    dec10 = 6;
  else if (suf == "G")
    dec10 = 9;
  else if (suf == "T")
    dec10 = 12;
  else if (suf == "P")
    dec10 = 15;
  else if (suf == "E")
    dec10 = 18;
  else if (suf[0] == 'e' || suf[0] == 'E') {
    std::string_view e = suf.substr(1);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty() || e.size() > 3) return std::unexpected(Invalid(s));
    int v = 0;
    for (char c : e) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(Invalid(s));
      v = v * 10 + (c - '0');
    }
    dec10 = eneg ? -v : v;
  } else {
    return std::unexpected(Invalid(s));
  }
  // In billionths: mant * 2^bin2 * 10^(dec10 + 9 - fracDigits), rounded up.
  __int128 v = mant << bin2;
  const int exp = dec10 + 9 - fracDigits;
  if (exp >= 0) {
    if (exp > 27) return std::unexpected(Invalid(s));
    v *= Pow(10, exp);
  } else {
    v = exp < -30 ? (v > 0 ? 1 : 0) : CeilDiv(v, Pow(10, -exp));
  }
  return Quantity::FromNano(neg ? -v : v);
}

}  // namespace kelvane::kubernetes
