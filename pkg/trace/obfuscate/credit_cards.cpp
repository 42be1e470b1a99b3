/*
 * Decides whether a meta value looks like a payment card number and answers "?" in its place if
 * so. MetaHook first lets through short values, values with another first byte and exempt keys,
 * then asks IsCardNumber. That reads the digits once, hands the growing number to ValidCardPrefix
 * until a prefix is settled, and runs LuhnValid at the end when asked to.
 */
#include "pkg/trace/obfuscate/credit_cards.h"

#include <array>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/pb/span.h"

namespace kelvane::obfuscate {
namespace {

constexpr std::array<std::string_view, 26> kExemptKeys = {
    "env",
    "error",
    "service",
    "version",
    "out.host",
    "out.port",
    "span.name",
    "span.type",
    "sql.query",
    "error.msg",
    "grpc.code",
    "error.type",
    "runtime-id",
    "error.stack",
    "grpc.method",
    "http.method",
    "grpc.request",
    "service.name",
    "_sample_rate",
    "graphql.type",
    "graphql.field",
    "graphql.query",
    "http.status_code",
    "sampling.priority",
    "_sampling_priority_v1",
    "graphql.operation.name",
};

// Listed keys must match whole, while "_zr" counts as a prefix: "env" is exempt, "env2" is not.
bool Exempt(std::string_view key) {
  if (key.starts_with("_zr")) return true;
  for (auto k : kExemptKeys) {
    if (k == key) return true;
  }
  return false;
}

bool Between(int n, int lo, int hi) { return n >= lo && n <= hi; }

}  // namespace

// Takes the leading digits as a number, whose size tells how many there are. For 222100 the steps
// 2, 22, 222, 2221 and 22210 each answer maybe, and at six digits 222100 / 100 = 2221 gives yes.
// Zero and numbers of more than six digits answer neither.
CardPrefix ValidCardPrefix(int n) {
  if (n < 10) {
    if (n == 1 || n == 4) return {false, true};
    return {n == 2 || n == 3 || n == 5 || n == 6, false};
  }
  if (n < 100) {
    if (Between(n, 34, 39) || Between(n, 51, 55) || n == 62 || n == 65) return {false, true};
    return {Between(n, 22, 27) || n == 30 || n == 50 || Between(n, 56, 58) || Between(n, 60, 69), false};
  }
  if (n < 1000) {
    if (Between(n, 300, 305) || n == 309 || n == 636 || Between(n, 644, 649)) return {false, true};
    return {Between(n, 222, 272) || Between(n, 352, 358) || Between(n, 500, 509) || Between(n, 560, 589) ||
                Between(n, 600, 699),
            false};
  }
  if (n < 10000) {
    if (Between(n, 3528, 3589) || n == 5019 || n == 6011) return {false, true};
    return {Between(n, 2221, 2720) || Between(n, 5000, 5099) || Between(n, 5600, 5899) || Between(n, 6000, 6999),
            false};
  }
  if (n < 100000) {
    return {
        Between(n, 22210, 27209) || Between(n, 50000, 50999) || Between(n, 56000, 58999) || Between(n, 60000, 69999),
        false};
  }
  if (n < 1000000) {
    const int four = n / 100, two = n / 10000, one = n / 100000;
    return {false, Between(four, 2221, 2720) || two == 50 || Between(two, 56, 58) || one == 6};
  }
  return {false, false};
}

// Walks back from the last digit and doubles every second one; taking 9 from a result above 9
// equals adding its two digits. 4111111111111111 gives 8 (the 4 doubled) + 14 (seven ones doubled)
// + 8 (eight plain ones) = 30, which passes.
bool LuhnValid(std::string_view digits) {
  int sum = 0;
  bool dbl = false;
  for (size_t i = digits.size(); i-- > 0;) {
    const char ch = digits[i];
    if (ch < '0' || ch > '9') return false;
    int d = ch - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

bool IsCardNumber(std::string_view text, bool luhn) {
  if (text.size() < 12) return false;
  const char first = text[0];
  if (first != ' ' && first != '-' && (first < '0' || first > '9')) return false;
  char digits[16];
  int count = 0;
  int prefix = 0;
  bool found = false;
  for (const char ch : text) {
    if (ch == ' ' || ch == '-') continue;
    if (ch < '0' || ch > '9') return false;
    // A 17th digit is refused before the write below could run past the end of the buffer.
    if (count == 16) return false;
    if (luhn) digits[count] = ch;
    count++;
    // Once a prefix is settled, later digits are not held against the issuers. Six digits settle
    // it either way, so prefix stays small and can't overflow.
    if (!found) {
      prefix = prefix * 10 + (ch - '0');
      const CardPrefix p = ValidCardPrefix(prefix);
      if (p.yes) {
        found = true;
      } else if (!p.maybe) {
        return false;
      }
    }
  }
  // The length test at the top counted spaces and dashes too; here twelve real digits are
  // required.
  if (count < 12 || !found) return false;
  return !luhn || LuhnValid(std::string_view(digits, static_cast<size_t>(count)));
}

std::string CreditCardsObfuscator::MetaHook(std::string_view key, std::string_view value) const {
  // Most values fail the length or first-byte test: answer those before
  // looking at the key.
  if (value.size() < 12) return std::string(value);
  const char first = value[0];
  if (first != ' ' && first != '-' && (first < '0' || first > '9')) return std::string(value);
  if (Exempt(key)) return std::string(value);
  if (IsCardNumber(value, luhn_)) return "?";
  return std::string(value);
}

void CreditCardsObfuscator::Disable() { trace::pb::SetMetaHook({}); }

}  // namespace kelvane::obfuscate
