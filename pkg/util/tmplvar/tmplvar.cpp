#include "pkg/util/tmplvar/tmplvar.h"

#include <re2/re2.h>

namespace kelvane::tmplvar {
namespace {

// Byte-wise matching ("." is any byte but a line break): for UTF-8 text
// this finds the same runs as matching by character, and texts that are
// not valid UTF-8 are still scanned.
const RE2& VarPattern() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("(%%.+?%%)", opts);
  }();
  return *re;
}

// Decodes the UTF-8 sequence at s[i]; returns its length (1 for a byte
// that starts no valid sequence, which is kept as it is).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  cp = c;
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t v = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 1;
    v = v << 6 | (cc & 0x3f);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff)) return 1;
  cp = v;
  return n;
}

// Unicode white space: the ASCII controls \t \n \v \f \r, space, U+0085,
// U+00A0 and the space separators U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

TemplateVar MakeVar(std::string_view raw) {
  std::string inside;
  inside.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeRune(raw, i, cp);
    const bool is_rune = n > 1 || cp < 0x80;
    if (!(cp == '%' || (is_rune && IsUnicodeSpace(cp)))) inside.append(raw.substr(i, n));
    i += n;
  }
  TemplateVar v;
  v.Raw = std::string(raw);
  const size_t us = inside.find('_');
  if (us == std::string::npos) {
    v.Name = std::move(inside);
  } else {
    v.Name = inside.substr(0, us);
    v.Key = inside.substr(us + 1);
  }
  return v;
}

}  // namespace

std::vector<TemplateVar> ParseString(std::string_view text) {
  std::vector<TemplateVar> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, VarPattern(), &match)) {
    out.push_back(MakeVar(std::string_view(match.data(), match.size())));
  }
  return out;
}

std::vector<TemplateVar> Parse(std::span<const uint8_t> text) {
  return ParseString(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace kelvane::tmplvar
