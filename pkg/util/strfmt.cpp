#include "pkg/util/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pkg/util/duration.h"

namespace kelvane::util {
namespace {

struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char* KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kFloat: return a.float32() ? "float32" : "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kError: return "error";
    case FmtArg::Kind::kDuration: return "time.Duration";
    case FmtArg::Kind::kChar: return "uint8";
    case FmtArg::Kind::kPointer: return "pointer";
    case FmtArg::Kind::kNil: return "<nil>";
    case FmtArg::Kind::kCustom: return "value";
  }
  return "?";
}

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string IntText(uint64_t mag, bool neg, const Spec& sp, int base, bool upper) {
  char digits[80];
  auto r = std::to_chars(digits, digits + sizeof(digits), mag, base);
  std::string body(digits, r.ptr);
  if (upper) {
    for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) body.clear();
    if (static_cast<int>(body.size()) < sp.prec) body.insert(0, sp.prec - body.size(), '0');
  }
  if (sp.sharp) {
    if (base == 16) body.insert(0, upper ? "0X" : "0x");
    if (base == 8 && (body.empty() || body[0] != '0')) body.insert(0, "0");
    if (base == 2) body.insert(0, "0b");
  }
  if (neg) {
    body.insert(0, "-");
  } else if (sp.plus) {
    body.insert(0, "+");
  } else if (sp.space) {
    body.insert(0, " ");
  }
  return body;
}

std::string FloatText(double v, const Spec& sp, bool f32) {
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
    if (sp.plus) body = "+NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
    if (v > 0 && sp.verb == 'v' && !sp.plus) body = "+Inf";
  } else {
    if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
      body = FormatFloatShortest(v, f32 ? 32 : 64);
      if (verb == 'G') {
        for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    } else {
      char fmtbuf[16];
      int prec = sp.prec < 0 ? 6 : sp.prec;
      std::snprintf(fmtbuf, sizeof(fmtbuf), "%%.%d%c", prec, verb);
      char buf[512];
      int n = std::snprintf(buf, sizeof(buf), fmtbuf, v);
      if (n < 0) n = 0;
      if (n >= static_cast<int>(sizeof(buf))) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), fmtbuf, v);
        big.resize(static_cast<size_t>(n));
        body = std::move(big);
      } else {
        body.assign(buf, static_cast<size_t>(n));
      }
    }
    if (sp.plus && !body.empty() && body[0] != '-') body.insert(0, "+");
    else if (sp.space && !body.empty() && body[0] != '-') body.insert(0, " ");
  }
  return body;
}

std::string HexOfBytes(std::string_view s, bool upper, bool spaced) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); i++) {
    if (spaced && i > 0) out += ' ';
    auto c = static_cast<unsigned char>(s[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string QuoteRune(uint32_t r) {
  std::string out = "'";
  if (r == '\'') {
    out += "\\'";
  } else if (r == '\\') {
    out += "\\\\";
  } else if (r >= 0x20 && r < 0x7f) {
    out += static_cast<char>(r);
  } else {
    std::string q = Quote(std::string(1, static_cast<char>(r)));
    out += q.substr(1, q.size() - 2);
  }
  out += "'";
  return out;
}

void BadVerb(std::string& out, const FmtArg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  out += KindName(a);
  out += '=';
  AppendValue(out, a, 'v');
  out += ')';
}

void FormatOne(std::string& out, const FmtArg& a, const Spec& sp) {
  const char verb = sp.verb;
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint:
    case FmtArg::Kind::kChar: {
      bool neg = a.kind() == FmtArg::Kind::kInt && a.i() < 0;
      uint64_t mag = a.kind() == FmtArg::Kind::kInt
                         ? (neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i()))
                         : a.u();
      if (a.kind() == FmtArg::Kind::kChar) mag = static_cast<uint64_t>(a.i());
      switch (verb) {
        case 'v':
          if (a.kind() == FmtArg::Kind::kChar) {
            Pad(out, std::string(1, static_cast<char>(mag)), sp, false);
            return;
          }
          [[fallthrough]];
        case 'd': Pad(out, IntText(mag, neg, sp, 10, false), sp, true); return;
        case 'x': Pad(out, IntText(mag, neg, sp, 16, false), sp, true); return;
        case 'X': Pad(out, IntText(mag, neg, sp, 16, true), sp, true); return;
        case 'o': Pad(out, IntText(mag, neg, sp, 8, false), sp, true); return;
        case 'b': Pad(out, IntText(mag, neg, sp, 2, false), sp, true); return;
        case 'c':
        case 's':
          if (verb == 's' && a.kind() != FmtArg::Kind::kChar) break;
          Pad(out, std::string(1, static_cast<char>(mag)), sp, false);
          return;
        case 'q': Pad(out, QuoteRune(static_cast<uint32_t>(mag)), sp, false); return;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
          double v = neg ? -static_cast<double>(mag) : static_cast<double>(mag);
          if (a.kind() == FmtArg::Kind::kInt) {
            // Go refuses %f of an int; keep the message shape.
            break;
          }
          Pad(out, FloatText(v, sp, false), sp, true);
          return;
        }
        default: break;
      }
      BadVerb(out, a, verb);
      return;
    }
    case FmtArg::Kind::kFloat:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          Pad(out, FloatText(a.f(), sp, a.float32()), sp, true);
          return;
        default: BadVerb(out, a, verb); return;
      }
    case FmtArg::Kind::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.b() ? "true" : "false", sp, false);
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case FmtArg::Kind::kString: {
      std::string_view s = a.s();
      switch (verb) {
        case 'v':
        case 's':
          if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, static_cast<size_t>(sp.prec));
          Pad(out, s, sp, false);
          return;
        case 'q': Pad(out, Quote(s), sp, false); return;
        case 'x': Pad(out, HexOfBytes(s, false, sp.space), sp, false); return;
        case 'X': Pad(out, HexOfBytes(s, true, sp.space), sp, false); return;
        default: BadVerb(out, a, verb); return;
      }
    }
    case FmtArg::Kind::kError: {
      const Error& e = a.error();
      if (!e) {
        Pad(out, "<nil>", sp, false);
        return;
      }
      FmtArg text(std::string_view(e.message()));
      std::string msg = e.message();
      FmtArg m{std::string_view(msg)};
      Spec s2 = sp;
      if (verb == 'w') s2.verb = 'v';
      FormatOne(out, m, s2);
      (void)text;
      return;
    }
    case FmtArg::Kind::kDuration:
      if (verb == 'd') {
        Pad(out, IntText(a.i() < 0 ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i()),
                         a.i() < 0, sp, 10, false),
            sp, true);
      } else if (verb == 'v' || verb == 's') {
        Pad(out, FormatDuration(Duration(a.i())), sp, false);
      } else if (verb == 'q') {
        Pad(out, Quote(FormatDuration(Duration(a.i()))), sp, false);
      } else {
        BadVerb(out, a, verb);
      }
      return;
    case FmtArg::Kind::kPointer: {
      if (a.pointer() == nullptr) {
        Pad(out, verb == 'v' ? "<nil>" : "0x0", sp, false);
        return;
      }
      char buf[32];
      std::snprintf(buf, sizeof(buf), "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.pointer())));
      Pad(out, buf, sp, false);
      return;
    }
    case FmtArg::Kind::kNil:
      Pad(out, verb == 'd' ? "%!d(<nil>)" : "<nil>", sp, false);
      return;
    case FmtArg::Kind::kCustom: {
      std::string body;
      a.custom(verb == 'w' ? 'v' : verb, body);
      Pad(out, body, sp, false);
      return;
    }
  }
}

}  // namespace

void AppendValue(std::string& out, const FmtArg& arg, char verb) {
  Spec sp;
  sp.verb = verb;
  FormatOne(out, arg, sp);
}

std::string VSprintf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  const size_t n = f.size();
  size_t i = 0;
  while (i < n) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < n; i++) {
      char c = f[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    auto read_num = [&](int* dst) {
      if (i < n && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::kInt) {
          *dst = static_cast<int>(args[argi].i());
          if (*dst < 0) {
            sp.minus = true;
            *dst = -*dst;
          }
        }
        argi++;
        return;
      }
      int v = -1;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (f[i] - '0');
        if (v > 1000000) v = 1000000;
        i++;
      }
      if (v >= 0) *dst = v;
    };
    read_num(&sp.width);
    if (i < n && f[i] == '.') {
      i++;
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += KindName(args[k]);
      out += '=';
      AppendValue(out, args[k], 'v');
    }
    out += ')';
  }
  return out;
}

std::string VSprint(std::span<const FmtArg> args) {
  std::string out;
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); k++) {
    bool is_string = args[k].kind() == FmtArg::Kind::kString;
    if (k > 0 && !is_string && !prev_string) out += ' ';
    AppendValue(out, args[k], 'v');
    prev_string = is_string;
  }
  return out;
}

Error VErrorf(std::string_view format, std::span<const FmtArg> args) {
  std::string msg = VSprintf(format, args);
  // The argument that the first %w consumes is the cause.
  size_t argi = 0;
  for (size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::strchr("+-# 0123456789.", format[j]) != nullptr) {
      j++;
    }
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    if (format[j] == 'w' && argi < args.size() && args[argi].kind() == FmtArg::Kind::kError) {
      return Error(std::move(msg), args[argi].error());
    }
    argi++;
    i = j;
  }
  return Error(std::move(msg));
}

std::string FormatFloatShortest(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, laid out as %g: exponent form when the
  // exponent is below -4 or at least 6.
  char buf[64];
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
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Drop trailing zeros of the mantissa (to_chars gives shortest already,
  // but 0 comes as "0e+00").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int nd = static_cast<int>(digits.size());
  // Shortest form: the exponent form is chosen as %g with precision 6 would.
  const int eprec = 6;
  std::string out;
  if (neg) out += '-';
  if (exp < -4 || exp >= eprec) {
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
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    if (nd <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - nd), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1), std::string::npos);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes are written as \x escapes.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len > 0 && i + static_cast<size_t>(len) <= s.size();
    uint32_t cp = 0;
    if (valid) {
      cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (int k = 1; k < len; k++) {
        auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (valid) {
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
      }
    }
    if (!valid) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
      continue;
    }
    // Keep printable code points; escape the few non-printing ones Go escapes.
    bool printable = !(cp >= 0x80 && cp < 0xA0) && cp != 0xAD && cp != 0x2028 && cp != 0x2029 &&
                     cp != 0xFEFF && !(cp >= 0x200B && cp <= 0x200F) && !(cp >= 0xE000 && cp <= 0xF8FF);
    if (printable) {
      out.append(s.substr(i, static_cast<size_t>(len)));
    } else {
      char buf[16];
      if (cp < 0x10000) {
        std::snprintf(buf, sizeof(buf), "\\u%04x", cp);
      } else {
        std::snprintf(buf, sizeof(buf), "\\U%08x", cp);
      }
      out += buf;
    }
    i += static_cast<size_t>(len);
  }
  out += '"';
  return out;
}

}  // namespace kelvane::util
