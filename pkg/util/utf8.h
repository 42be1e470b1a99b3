// UTF-8 helpers shared by the text formatter, the JSON writer and the
// repair of text that is not well-formed (ToValidUTF8).
// Invalid input never fails: an ill-formed or truncated sequence decodes
// as U+FFFD one byte at a time, so callers always make progress.
//
//   std::string scratch;
//   std::string_view text = util::ToValidUTF8(input, scratch, util::InvalidUTF8::EachByte);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::util {

inline constexpr uint32_t kRuneError = 0xFFFD;
inline constexpr uint32_t kMaxRune = 0x10FFFF;

// True for code points that may be encoded: not a surrogate, not past U+10FFFF.
inline bool ValidRune(uint32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Decodes the rune starting at s[i] (i < s.size()) into *r and returns its
// length in bytes. Overlong forms, surrogates, values past U+10FFFF and
// truncated sequences give kRuneError with length 1.
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  const size_t n = s.size() - i;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    if (k >= n) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (in(1, 0x80, 0xBF)) {
      *r = (static_cast<uint32_t>(b0 & 0x1F) << 6) | cont(1);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (in(1, lo, hi) && in(2, 0x80, 0xBF)) {
      *r = (static_cast<uint32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
      return 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) {
      *r = (static_cast<uint32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
      return 4;
    }
  }
  *r = kRuneError;
  return 1;
}

// Appends r as UTF-8; runes that cannot be encoded become U+FFFD.
inline void AppendRune(std::string& out, uint32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Number of runes in s; each invalid byte counts as one.
inline size_t RuneCount(std::string_view s) {
  size_t count = 0;
  uint32_t r;
  for (size_t i = 0; i < s.size(); count++) i += DecodeRune(s, i, &r);
  return count;
}

// What ToValidUTF8 replaces with one U+FFFD where the text is not
// well-formed: each byte that begins no well-formed sequence, the bytes
// after it examined afresh (a sequence cut after two bytes gives two); or
// each maximal subpart of an ill-formed sequence (the longest start of a
// well-formed one there, else one byte: a sequence cut after two bytes
// gives one), as Unicode recommends.
enum class InvalidUTF8 : uint8_t { EachByte, MaximalSubpart };

// `s` itself where it is well-formed UTF-8 (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF); otherwise a copy in `scratch`
// with what `rule` says replaced by U+FFFD, every well-formed sequence
// (an encoded U+FFFD too) copied as it is.
std::string_view ToValidUTF8(std::string_view s, std::string& scratch, InvalidUTF8 rule);

// Whether a rune is shown as itself in quoted text: letters, marks,
// numbers, punctuation, symbols and the ASCII space. Controls, format
// characters, separators other than ' ', surrogates, private use and
// noncharacters are not. (Code points not yet assigned are treated as
// printable: the formatter carries no Unicode tables.)
bool IsPrint(uint32_t r);

}  // namespace kelvane::util
