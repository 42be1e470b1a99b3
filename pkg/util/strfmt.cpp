/*
 * Formats tagged arguments by printf-like directives, and writes mistakes into the output as "%!"
 * texts instead of failing. VSprintf and VErrorf run a Printer, which parses each directive into a
 * FmtSpec, picks its argument and hands both to FormatOne. That function switches on the
 * argument's kind and calls the string, integer or float helpers, which return false without
 * writing when they do not take the verb, so that an error text can follow. AppendValue and
 * VSprint skip the parsing and go to FormatOne with a spec of their own.
 */
#include "pkg/util/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pkg/util/ascii.h"
#include "pkg/util/duration.h"
#include "pkg/util/utf8.h"

namespace kelvane::util {
namespace {

constexpr const char* kLowerHex = "0123456789abcdef";
constexpr const char* kUpperHex = "0123456789ABCDEF";
// Widths and precisions beyond this are refused (they would only allocate).
constexpr int kMaxNum = 1000000;

// These names appear in the output of %T and in the bad verb and extra argument texts, so changing
// one changes visible output. An Error argument that holds no error is named like nil.
const char* KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return a.float32() ? "float32" : "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::String: return "string";
    case FmtArg::Kind::Error: return a.error() ? "error" : "<nil>";
    case FmtArg::Kind::Duration: return "time.Duration";
    case FmtArg::Kind::Char: return "char";
    case FmtArg::Kind::Pointer: return "pointer";
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Custom: return "value";
  }
  return "?";
}

// Nil comes in two forms: the Nil kind, and an Error argument that holds no error.
bool IsNil(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::Nil || (a.kind() == FmtArg::Kind::Error && !a.error());
}

void AppendPadding(std::string& out, size_t n, bool zero) { out.append(n, zero ? '0' : ' '); }

// Pads to the width in runes: left unless '-', with zeros when `zero`.
void Pad(std::string& out, std::string_view body, const FmtSpec& sp, bool zero = false) {
  if (sp.width <= 0) {
    out += body;
    return;
  }
  // Width counts runes, not bytes: "é" is two bytes but one rune, so width 3 adds two spaces.
  const size_t runes = RuneCount(body);
  if (static_cast<size_t>(sp.width) <= runes) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width) - runes;
  if (sp.minus) {
    out += body;
    // Padding on the right is spaces even when zeros were asked for, since trailing zeros would
    // change a number.
    AppendPadding(out, fill, false);
  } else {
    AppendPadding(out, fill, zero);
    out += body;
  }
}

// Text of a string limited to `prec` runes.
std::string_view Truncate(std::string_view s, const FmtSpec& sp) {
  if (sp.prec < 0) return s;
  size_t i = 0;
  uint32_t r;
  // Steps by whole runes, so the cut never splits one: precision 1 of "éa" keeps both bytes of
  // "é".
  for (int n = 0; i < s.size() && n < sp.prec; n++) i += DecodeRune(s, i, &r);
  return s.substr(0, i);
}

// The order of the tests matters. The quote and the backslash are printable themselves and so must
// be escaped before the printable test; the short escapes such as \n come next, and the numeric
// forms take what is left.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // These values fit in two hex digits: 0x1B becomes \x1b.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 15];
    return;
  }
  // A value that is no valid rune is replaced, so the escape names a rune that exists.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t width = DecodeRune(s, i, &r);
    // Width 1 tells a broken byte from a kRuneError that is properly encoded in the text. The
    // broken byte is written by its own value, so 0xFF becomes \xff and is not lost.
    if (width == 1 && r == kRuneError) {
      // A byte that is not valid UTF-8.
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string QuoteRune(uint32_t r, bool ascii_only) {
  // Replaced before escaping, so an invalid value may still print as the replacement rune itself.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Whether s reads back unchanged between backquotes on one line.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t width = DecodeRune(s, i, &r);
    i += width;
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    // Tab is the one control character allowed, and a backquote would end the quoted text early.
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// ---- strings ----------------------------------------------------------

// %x / %X of the bytes of a string: "% x" spaces the bytes, "%#x" adds 0x.
void FormatHexBytes(std::string& out, std::string_view s, const FmtSpec& sp, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  size_t length = s.size();
  // Precision limits bytes here, not runes as in Truncate.
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < length) length = static_cast<size_t>(sp.prec);
  if (length == 0) {
    if (sp.width > 0) AppendPadding(out, static_cast<size_t>(sp.width), false);
    return;
  }
  // Works out the length before writing so the padding can go first. Three bytes under "% #x" take
  // 2 * 3 = 6 digits, doubled to 12 for a prefix on each byte, plus 2 spaces: 14, as in "0x61 0x62
  // 0x63".
  size_t width = 2 * length;
  if (sp.space) {
    if (sp.sharp) width *= 2;
    width += length - 1;
  } else if (sp.sharp) {
    width += 2;
  }
  // The comparison comes first because the subtraction is unsigned and would wrap for a width that
  // is too small.
  const size_t fill = sp.width > 0 && static_cast<size_t>(sp.width) > width ? static_cast<size_t>(sp.width) - width : 0;
  if (!sp.minus) AppendPadding(out, fill, false);
  const char* prefix = upper ? "0X" : "0x";
  if (sp.sharp) out += prefix;
  for (size_t i = 0; i < length; i++) {
    if (sp.space && i > 0) {
      out += ' ';
      if (sp.sharp) out += prefix;
    }
    auto c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (sp.minus) AppendPadding(out, fill, false);
}

void FormatQuoted(std::string& out, std::string_view s, const FmtSpec& sp) {
  s = Truncate(s, sp);
  // '#' asks for backquotes, but text they cannot hold falls back to the escaped form. With '+'
  // that form is limited to ASCII.
  if (sp.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
    Pad(out, q, sp);
  } else {
    Pad(out, QuoteWith(s, sp.plus), sp);
  }
}

void BadVerb(std::string& out, const FmtArg& a, std::string_view verb);

// The verbs every text value takes: v s q x X. False for any other verb.
bool FormatString(std::string& out, std::string_view s, const FmtSpec& sp) {
  switch (sp.verb) {
    case 'v':
      // %#v gives the quoted form, and precision does not shorten it; a plain %v goes on as %s.
      if (sp.sharpV) {
        Pad(out, Quote(s), sp);
        return true;
      }
      [[fallthrough]];
    case 's': Pad(out, Truncate(s, sp), sp); return true;
    case 'q': FormatQuoted(out, s, sp); return true;
    case 'x': FormatHexBytes(out, s, sp, false); return true;
    case 'X': FormatHexBytes(out, s, sp, true); return true;
    // Nothing has been written at this point. FormatOne and AppendStringer rely on that when they
    // try another form or write an error text.
    default: return false;
  }
}

// ---- integers ---------------------------------------------------------

void FormatInteger(std::string& out, uint64_t u, bool negative, int base, char verb, bool upper, FmtSpec sp) {
  // The longest case is base 2, with 64 digits for a uint64_t.
  char digits[72];
  if (sp.width < 0 && sp.prec < 0 && !sp.sharp && !sp.plus && !sp.space && !upper && verb != 'O') {
    // The common case: just the digits.
    if (negative) out += '-';
    auto res = std::to_chars(digits, digits + sizeof(digits), u, base);
    out.append(digits, res.ptr);
    return;
  }
  // %.0d of zero prints nothing but the padding.
  if (sp.prec == 0 && u == 0) {
    if (sp.width > 0) AppendPadding(out, static_cast<size_t>(sp.width), false);
    return;
  }
  // Two ways to ask for leading zeros: %.3d and %03d. With both, the
  // precision wins and the padding is spaces.
  int prec = 0;
  if (sp.prec > 0) {
    prec = sp.prec;
  } else if (sp.prec < 0 && sp.zero && !sp.minus && sp.width > 0) {
    prec = sp.width;
    // The sign takes one column of the width: %05d of -42 pads the digits to 4 and gives -0042. A
    // base prefix is not counted, so %#06x of 42 gives 0x00002a.
    if (negative || sp.plus || sp.space) prec--;
  }
  auto res = std::to_chars(digits, digits + sizeof(digits), u, base);
  std::string body;
  body.reserve(static_cast<size_t>(res.ptr - digits) + static_cast<size_t>(prec > 0 ? prec : 0) + 4);
  const size_t nd = static_cast<size_t>(res.ptr - digits);
  if (static_cast<size_t>(prec) > nd) body.append(static_cast<size_t>(prec) - nd, '0');
  body.append(digits, nd);
  // Done before the prefix is added; the prefix picks its own case below.
  if (upper) {
    for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 2) prefix = "0b";
    // Digits that already start with 0 get no second one: %#o of 8 is 010, and so is %#.3o.
    if (base == 8 && body[0] != '0') prefix = "0";
    if (base == 16) prefix = upper ? "0X" : "0x";
  }
  if (verb == 'O') prefix = "0o" + prefix;
  // The sign goes in last so that it stands before the base prefix, as in -0x2a.
  if (negative) {
    prefix.insert(0, "-");
  } else if (sp.plus) {
    prefix.insert(0, "+");
  } else if (sp.space) {
    prefix.insert(0, " ");
  }
  body.insert(0, prefix);
  Pad(out, body, sp);
}

// U+0041, and with '#' also the rune: U+0041 'A'.
void FormatUnicode(std::string& out, uint64_t u, const FmtSpec& sp) {
  char hex[24];
  auto res = std::to_chars(hex, hex + sizeof(hex), u, 16);
  std::string body = "U+";
  const size_t nd = static_cast<size_t>(res.ptr - hex);
  // At least four digits, so 0x41 prints as U+0041.
  const size_t prec = sp.prec > 4 ? static_cast<size_t>(sp.prec) : 4;
  if (prec > nd) body.append(prec - nd, '0');
  for (size_t i = 0; i < nd; i++) body += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  // The range is checked on the 64-bit value, since the cast to 32 bits could turn a large number
  // into a printable rune.
  if (sp.sharp && u <= kMaxRune && IsPrint(static_cast<uint32_t>(u))) {
    body += " '";
    AppendRune(body, static_cast<uint32_t>(u));
    body += '\'';
  }
  Pad(out, body, sp);
}

// Integer verbs; false for a verb integers do not take.
bool FormatIntegerVerb(std::string& out, uint64_t u, bool is_signed, const FmtSpec& sp) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negates in unsigned arithmetic: -5 gives 5, and the smallest int64 gives 2^63, which a signed
  // negation could not hold.
  const uint64_t mag = negative ? ~u + 1 : u;
  switch (sp.verb) {
    case 'v':
      // %#v shows unsigned values in hex with 0x, so 42 becomes 0x2a; signed ones stay decimal.
      if (sp.sharpV && !is_signed) {
        FmtSpec hex = sp;
        hex.sharp = true;
        FormatInteger(out, mag, negative, 16, 'x', false, hex);
      } else {
        FormatInteger(out, mag, negative, 10, 'd', false, sp);
      }
      return true;
    case 'd': FormatInteger(out, mag, negative, 10, 'd', false, sp); return true;
    case 'b': FormatInteger(out, mag, negative, 2, 'b', false, sp); return true;
    case 'o':
    case 'O': FormatInteger(out, mag, negative, 8, sp.verb, false, sp); return true;
    case 'x': FormatInteger(out, mag, negative, 16, 'x', false, sp); return true;
    case 'X': FormatInteger(out, mag, negative, 16, 'X', true, sp); return true;
    case 'c': {
      std::string body;
      // Compared before narrowing, so a code past kMaxRune becomes kRuneError rather than whatever
      // its low 32 bits name.
      AppendRune(body, u > kMaxRune ? kRuneError : static_cast<uint32_t>(u));
      Pad(out, body, sp);
      return true;
    }
    case 'q': Pad(out, QuoteRune(u > kMaxRune ? kRuneError : static_cast<uint32_t>(u), sp.plus), sp); return true;
    case 'U': FormatUnicode(out, u, sp); return true;
    default: return false;
  }
}

// ---- floats -----------------------------------------------------------

// A float with a fixed precision through the C library, which lays out
// %e %f %g exactly as wanted for finite values.
std::string FixedFloat(double v, char verb, int prec) {
  // Builds a format such as "%.6e". Parsed precisions end at kMaxNum, so the longest,
  // "%.1000000e", fits the buffer.
  char fmtbuf[16];
  std::snprintf(fmtbuf, sizeof(fmtbuf), "%%.%d%c", prec, verb);
  char buf[128];
  int n = std::snprintf(buf, sizeof(buf), fmtbuf, v);
  if (n < 0) return {};
  // snprintf returns the length it needed without the ending null. 1e300 under %f needs over 300
  // characters and takes the second, exactly sized call.
  if (n < static_cast<int>(sizeof(buf))) return std::string(buf, static_cast<size_t>(n));
  // One byte more for the null that snprintf writes; the resize below cuts it off again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmtbuf, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

bool FormatFloat(std::string& out, double v, bool f32, const FmtSpec& sp) {
  char verb = sp.verb;
  switch (verb) {
    case 'v': verb = 'g'; break;
    case 'F': verb = 'f'; break;
    case 'e': case 'E': case 'f': case 'g': case 'G': break;
    default: return false;
  }
  // Infinities always carry their sign; NaN only when asked. Neither is
  // padded with zeros.
  if (std::isnan(v) || std::isinf(v)) {
    std::string body;
    if (std::isinf(v)) {
      // The space flag replaces the plus of a positive infinity, unless '+' is given too.
      body = v < 0 ? "-Inf" : (sp.space && !sp.plus ? " Inf" : "+Inf");
    } else {
      body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    }
    Pad(out, body, sp);
    return true;
  }
  std::string num;
  // Without a precision %g and %v print the shortest digits that read back to the same value; the
  // other verbs use 6 places. The float32 flag matters here: 0.1 held as a float prints as 0.1 and
  // not with the extra digits of its double value.
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    num = FormatFloatShortest(v, f32 ? 32 : 64);
    if (verb == 'G') {
      for (auto& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else {
    num = FixedFloat(v, verb, sp.prec < 0 ? 6 : sp.prec);
  }
  char sign = 0;
  // The sign is read from the text rather than by comparing v with 0, so negative zero keeps its
  // minus.
  if (!num.empty() && num[0] == '-') {
    sign = '-';
    num.erase(0, 1);
  } else if (sp.plus) {
    sign = '+';
  } else if (sp.space) {
    sign = ' ';
  }
  // Zero padding goes between the sign and the digits.
  const size_t len = num.size() + (sign ? 1 : 0);
  if (sp.zero && !sp.minus && sp.width > 0 && static_cast<size_t>(sp.width) > len) {
    if (sign) out += sign;
    // %06.2f of -1.5 has the text 1.50 and a sign, 5 columns in all, so one zero goes between
    // them: -01.50.
    AppendPadding(out, static_cast<size_t>(sp.width) - len, true);
    out += num;
    return true;
  }
  if (sign) num.insert(num.begin(), sign);
  Pad(out, num, sp);
  return true;
}

// ---- any value --------------------------------------------------------

void FormatOne(std::string& out, const FmtArg& a, const FmtSpec& sp, std::string_view verb_text);

// Writes, for example, %!d(string=hi) for %d given the string hi. The value is printed with 'v',
// which FormatOne accepts for every kind, so this cannot call itself again.
void BadVerb(std::string& out, const FmtArg& a, std::string_view verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (IsNil(a)) {
    out += "<nil>";
  } else {
    out += KindName(a);
    out += '=';
    AppendValue(out, a, 'v');
  }
  out += ')';
}

void FormatOne(std::string& out, const FmtArg& a, const FmtSpec& sp, std::string_view verb_text) {
  // Answered before the switch, so %T works for every kind, custom ones included.
  if (sp.verb == 'T') {
    Pad(out, KindName(a), sp);
    return;
  }
  bool ok = false;
  switch (a.kind()) {
    case FmtArg::Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't') {
        Pad(out, a.b() ? "true" : "false", sp);
        ok = true;
      }
      break;
    case FmtArg::Kind::Int:
      ok = FormatIntegerVerb(out, static_cast<uint64_t>(a.i()), true, sp);
      break;
    case FmtArg::Kind::Uint:
      ok = FormatIntegerVerb(out, a.u(), false, sp);
      break;
    case FmtArg::Kind::Char:
      // A char prints as itself; the number verbs print its code.
      if (sp.verb == 'v' || sp.verb == 'c' || sp.verb == 's') {
        const char ch = static_cast<char>(a.u());
        // The view points at the local ch, which lives until Pad has copied it. The char goes out
        // as one raw byte, while %c of an integer encodes a rune.
        Pad(out, std::string_view(&ch, 1), sp);
        ok = true;
      } else {
        ok = FormatIntegerVerb(out, a.u(), false, sp);
      }
      break;
    case FmtArg::Kind::Float:
      ok = FormatFloat(out, a.f(), a.float32(), sp);
      break;
    case FmtArg::Kind::String:
      ok = FormatString(out, a.s(), sp);
      break;
    case FmtArg::Kind::Error:
      if (!a.error()) {
        // An Error argument without an error takes only %v; %s and %d on it give the bad verb
        // text.
        if (sp.verb == 'v') {
          Pad(out, "<nil>", sp);
          ok = true;
        }
      } else {
        ok = FormatString(out, a.error().message(), sp);
      }
      break;
    // The text form is tried first and writes nothing when it refuses. So %x gives the hex of the
    // text, not of the count, while %d of 1.5 s gives 1500000000.
    case FmtArg::Kind::Duration:
      // A duration prints as text, or as its count of nanoseconds for the
      // number verbs.
      ok = FormatString(out, FormatDuration(Duration(a.i())), sp) ||
           FormatIntegerVerb(out, static_cast<uint64_t>(a.i()), true, sp);
      break;
    case FmtArg::Kind::Pointer: {
      const auto addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a.pointer()));
      FmtSpec hex = sp;
      switch (sp.verb) {
        case 'v':
          // Only %v turns a null pointer into <nil>; %p goes on to print its address, 0.
          if (addr == 0) {
            Pad(out, "<nil>", sp);
            ok = true;
            break;
          }
          [[fallthrough]];
        case 'p':
          // The meaning of '#' is turned round here: an address carries 0x by default, and %#p
          // leaves it off.
          hex.sharp = !sp.sharp;
          FormatInteger(out, addr, false, 16, 'x', false, hex);
          ok = true;
          break;
        case 'b': case 'o': case 'd': case 'x': case 'X':
          ok = FormatIntegerVerb(out, addr, false, sp);
          break;
        default: break;
      }
      break;
    }
    case FmtArg::Kind::Nil:
      if (sp.verb == 'v') {
        Pad(out, "<nil>", sp);
        ok = true;
      }
      break;
    case FmtArg::Kind::Custom:
      // The custom function gets the whole spec and does its own padding and verb handling, so no
      // verb is refused here.
      a.custom(sp, out);
      ok = true;
      break;
  }
  if (!ok) BadVerb(out, a, verb_text);
}

// ---- the format string ----------------------------------------------------


// Reads [0-9]* at f[i]. A number past kMaxNum consumes the rest of the
// format (which then reports a missing verb).
bool ParseNum(std::string_view f, size_t& i, int* num) {
  int v = 0;
  bool any = false;
  while (i < f.size() && IsDigit(f[i])) {
    v = v * 10 + (f[i] - '0');
    // Tested after each digit, so v never grows beyond about ten times kMaxNum and cannot overflow
    // an int.
    if (v > kMaxNum) {
      i = f.size();
      return false;
    }
    any = true;
    i++;
  }
  // Without digits *num keeps its old value; ParsePrecision relies on this for a lone '.'.
  if (any) *num = v;
  return any;
}

// Reads the argument of a '*' width or precision. Negative numbers down to -kMaxNum pass, because
// the callers treat them differently: a width takes them as left alignment, a precision refuses
// them.
bool IntFromArg(const FmtArg& a, int* num) {
  int64_t v = 0;
  switch (a.kind()) {
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Duration: v = a.i(); break;
    case FmtArg::Kind::Uint:
    case FmtArg::Kind::Char:
      // Compared while still unsigned, since a huge value would turn negative in the cast and pass
      // as a width.
      if (a.u() > static_cast<uint64_t>(kMaxNum)) return false;
      v = static_cast<int64_t>(a.u());
      break;
    default: return false;
  }
  if (v > kMaxNum || v < -kMaxNum) return false;
  *num = static_cast<int>(v);
  return true;
}

// Holds the state of one pass over a format. argNum_ is the next argument and carries over from
// one directive to the next, goodArgNum_ is reset for each directive, and reordered_ stays set
// once an explicit index was seen. Nothing is reset between runs, so a Printer serves one format.
class Printer {
 public:
  Printer(std::string& out, std::span<const FmtArg> args) : out_(out), args_(args) {}

  // The index of the first argument that %w wrapped, or -1.
  int wrapped() const { return wrapped_; }

  void Run(std::string_view f) {
    size_t i = 0;
    while (i < f.size()) {
      const size_t pct = f.find('%', i);
      if (pct == std::string_view::npos) {
        out_.append(f.substr(i));
        break;
      }
      out_.append(f.substr(i, pct - i));
      i = pct + 1;
      if (!Directive(f, i)) break;
    }
    // Leftover arguments are reported only when no explicit index was used, because with indexes
    // the position no longer tells which arguments were taken.
    if (!reordered_ && argNum_ < args_.size()) AppendExtra();
  }

 private:
  // One directive after its '%': flags, argument index, width, precision,
  // verb. False when the format ends before the verb.
  bool Directive(std::string_view f, size_t& i) {
    FmtSpec sp;
    goodArgNum_ = true;
    ParseFlags(f, i, sp);
    // An index may stand before the width, the precision or the verb: "%[2]d %[1]d" with 7 and 8
    // prints "8 7". afterIndex remembers that one was just read and not yet used up by a '*'.
    bool afterIndex = ArgNumber(f, i);
    ParseWidth(f, i, sp, afterIndex);
    if (i < f.size() && f[i] == '.') ParsePrecision(f, i, sp, afterIndex);
    if (!afterIndex) afterIndex = ArgNumber(f, i);
    if (i >= f.size()) {
      out_ += "%!(NOVERB)";
      return false;
    }
    // The verb may be any rune.
    uint32_t r;
    const size_t vlen = DecodeRune(f, i, &r);
    const std::string_view verbText = f.substr(i, vlen);
    // A verb longer than one byte becomes '\0', which no built-in kind accepts, while verbText
    // keeps the whole rune for the error text.
    sp.verb = vlen == 1 ? f[i] : '\0';
    i += vlen;
    FormatVerb(sp, verbText);
    return true;
  }

  static void ParseFlags(std::string_view f, size_t& i, FmtSpec& sp) {
    for (; i < f.size(); i++) {
      const char c = f[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;  // zeros only pad on the left
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        // '-' cancels '0' whichever comes first, so %-05d and %0-5d both pad with spaces on the
        // right.
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        return;
      }
    }
  }

  // Width: a number or '*'.
  void ParseWidth(std::string_view f, size_t& i, FmtSpec& sp, bool& afterIndex) {
    if (i < f.size() && f[i] == '*') {
      i++;
      bool present = false;
      // The argument is used up even when it is no usable number, so the verb takes the one after
      // it.
      if (argNum_ < args_.size()) present = IntFromArg(args_[argNum_++], &sp.width);
      if (!present) {
        sp.width = -1;
        out_ += "%!(BADWIDTH)";
      } else if (sp.width < 0) {
        // A negative width means left alignment: -5 acts like the flag '-' with width 5.
        sp.width = -sp.width;
        sp.minus = true;
        sp.zero = false;
      }
      // The index went to the '*', so another may follow for the precision or the verb.
      afterIndex = false;
    } else if (ParseNum(f, i, &sp.width) && afterIndex) {
      goodArgNum_ = false;  // "%[3]2d"
    }
  }

  // Precision: '.' (at f[i]), then a number or '*'.
  void ParsePrecision(std::string_view f, size_t& i, FmtSpec& sp, bool& afterIndex) {
    i++;
    if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
    afterIndex = ArgNumber(f, i);
    if (i < f.size() && f[i] == '*') {
      i++;
      bool present = false;
      if (argNum_ < args_.size()) present = IntFromArg(args_[argNum_++], &sp.prec);
      if (present && sp.prec < 0) present = false;
      if (!present) {
        sp.prec = -1;
        out_ += "%!(BADPREC)";
      }
      afterIndex = false;
    } else {
      // A '.' without digits means precision 0, so %.f prints no decimals.
      sp.prec = 0;
      ParseNum(f, i, &sp.prec);
    }
  }

  // The verb and its argument, or the error text in its place.
  void FormatVerb(FmtSpec& sp, std::string_view verbText) {
    // Handled before the index and argument checks, so %% works with no arguments left.
    if (sp.verb == '%') {
      out_ += '%';  // takes no argument and ignores width and precision
      return;
    }
    if (!goodArgNum_) {
      out_ += "%!";
      out_ += verbText;
      out_ += "(BADINDEX)";
      return;
    }
    if (argNum_ >= args_.size()) {
      out_ += "%!";
      out_ += verbText;
      out_ += "(MISSING)";
      return;
    }
    const FmtArg& arg = args_[argNum_];
    if (sp.verb == 'w') {
      if (arg.kind() != FmtArg::Kind::Error || !arg.error()) {
        BadVerb(out_, arg, verbText);
        // The refused argument still counts as used, so later directives stay lined up with their
        // arguments.
        argNum_++;
        return;
      }
      // The lowest argument position wins, not the first in the text: "%[2]w %[1]w" wraps the
      // first argument.
      if (wrapped_ < 0 || static_cast<int>(argNum_) < wrapped_) wrapped_ = static_cast<int>(argNum_);
      sp.verb = 'v';
    }
    if (sp.verb == 'v') {
      // For %v the two flags move to fields of their own, because the helpers read sharp and plus
      // as requests for a prefix or a sign. %+v of 5 therefore prints 5, not +5.
      sp.sharpV = sp.sharp;
      sp.sharp = false;
      sp.plusV = sp.plus;
      sp.plus = false;
    }
    FormatOne(out_, arg, sp, verbText);
    argNum_++;
  }

  // The arguments no verb took.
  void AppendExtra() {
    out_ += "%!(EXTRA ";
    for (size_t k = argNum_; k < args_.size(); k++) {
      if (k > argNum_) out_ += ", ";
      if (IsNil(args_[k])) {
        out_ += "<nil>";
      } else {
        out_ += KindName(args_[k]);
        out_ += '=';
        AppendValue(out_, args_[k], 'v');
      }
    }
    out_ += ')';
  }

 private:
  // Reads an explicit argument index "[n]" at f[i]; true when one was
  // found and is in range (which then selects the next argument).
  bool ArgNumber(std::string_view f, size_t& i) {
    if (i >= f.size() || f[i] != '[') return false;
    reordered_ = true;
    size_t close = f.find(']', i + 1);
    // The shortest index, such as [1], has three characters.
    if (f.size() - i < 3 || close == std::string_view::npos) {
      // No closing bracket: skip the '[' alone.
      i += 1;
      goodArgNum_ = false;
      return false;
    }
    size_t j = i + 1;
    int n = 0;
    // Cutting the text at the bracket keeps j valid as a position in f, and j == close proves that
    // only digits stood inside.
    bool ok = ParseNum(f.substr(0, close), j, &n) && j == close;
    i = close + 1;
    if (ok && n >= 1 && static_cast<size_t>(n) <= args_.size()) {
      argNum_ = static_cast<size_t>(n - 1);
      return true;
    }
    goodArgNum_ = false;
    // A well-formed number that is out of range still returns true, but goodArgNum_ is already
    // false, so FormatVerb writes BADINDEX.
    return ok;
  }

  std::string& out_;
  std::span<const FmtArg> args_;
  size_t argNum_ = 0;
  bool reordered_ = false;
  bool goodArgNum_ = true;
  int wrapped_ = -1;
};

}  // namespace

namespace fmt_detail {

// Formats a value through its text form. A refused verb has written nothing yet, so the error
// text, %!d(value=...) for %d, takes the value's place.
void AppendStringer(std::string& out, std::string_view text, const FmtSpec& spec) {
  if (FormatString(out, text, spec)) return;
  FmtSpec plain;
  FmtArg value(text);
  out += "%!";
  out += spec.verb;
  out += "(value=";
  FormatOne(out, value, plain, "v");
  out += ')';
}

}  // namespace fmt_detail

void AppendValue(std::string& out, const FmtArg& arg, char verb) {
  FmtSpec sp;
  sp.verb = verb;
  // The verb text is a view of sp.verb itself, so sp has to outlive the call.
  FormatOne(out, arg, sp, std::string_view(&sp.verb, 1));
}

void AppendValue(std::string& out, const FmtArg& arg, const FmtSpec& spec) {
  FormatOne(out, arg, spec, std::string_view(&spec.verb, 1));
}

std::string VSprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  // Only a guess at the final size to save reallocations; longer output still grows the string.
  out.reserve(format.size() + 16 * args.size());
  Printer p(out, args);
  p.Run(format);
  return out;
}

std::string VSprint(std::span<const FmtArg> args) {
  std::string out;
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); k++) {
    bool is_string = args[k].kind() == FmtArg::Kind::String;
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (k > 0 && !is_string && !prev_string) out += ' ';
    AppendValue(out, args[k], 'v');
    prev_string = is_string;
  }
  return out;
}

Error VErrorf(std::string_view format, std::span<const FmtArg> args) {
  std::string msg;
  msg.reserve(format.size() + 16 * args.size());
  Printer p(msg, args);
  p.Run(format);
  // A %w keeps the argument's error inside the new one as well as printing it; without one the
  // result carries only the message.
  if (p.wrapped() >= 0) return Error(std::move(msg), args[static_cast<size_t>(p.wrapped())].error());
  return Error(std::move(msg));
}

std::string FormatFloatShortest(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, laid out as %g: exponent form when the
  // exponent is below -4 or at least 6 (at least two exponent digits).
  char buf[64];
  // For 32 bits the value is narrowed first, since the shortest digits of a float are fewer than
  // those of the same value as a double.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci looks like "-d.ddde[+-]xx".
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  std::string out;
  if (neg) out += '-';
  // 1234567 has exponent 6 and becomes 1.234567e+06, while 123456 stays in plain form.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (exp < 0) {
    out += "0.";
    // 0.00123 has digits 123 and exponent -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (nd <= exp + 1) {
    // All digits stand before the point: 1200 has digits 12 and exponent 3, and gets two zeros
    // back.
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two stand before
    // it.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1), std::string::npos);
  }
  return out;
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

}  // namespace kelvane::util
