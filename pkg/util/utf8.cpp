#include "pkg/util/utf8.h"

#include <cstring>

namespace kelvane::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes from s[i] (which begins no well-formed sequence) that one
// U+FFFD stands for under `rule`.
size_t IllFormedLength(std::string_view s, size_t i, InvalidUTF8 rule) {
  if (rule == InvalidUTF8::EachByte) return 1;
  // The longest start of a well-formed sequence: its length by the lead
  // byte, and the range its second byte must fall in (the rest take
  // 80..BF), which keeps out overlong forms, surrogates and code points
  // past U+10FFFF.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  size_t n = 1;
  for (; n < len && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return n;
}

}  // namespace

std::string_view ToValidUTF8(std::string_view s, std::string& scratch, InvalidUTF8 rule) {
  size_t i = 0;
  uint32_t r = 0;
  // The well-formed start: eight ASCII bytes at a time first.
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    const size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) break;
    i += n;
  }
  if (i == s.size()) return s;
  scratch.clear();
  scratch.reserve(s.size() + 8);
  scratch.append(s.substr(0, i));
  while (i < s.size()) {
    const size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) {
      scratch.append(kReplacement);
      i += IllFormedLength(s, i, rule);
    } else {
      scratch.append(s.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                   // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;     // no-break space, soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r > kMaxRune) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters U+xxFFFE/F
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

}  // namespace kelvane::util
