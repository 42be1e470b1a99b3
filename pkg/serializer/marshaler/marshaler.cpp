/*
 * Builds compact JSON text in a growing buffer, with most of the effort spent on copying strings
 * quickly. Strings are tested eight bytes at a time for characters that need an escape; String
 * copies a clean one in a single step and otherwise alternates between unescaped runs and escapes.
 * PlainPrefix, WritePlainString and FormatFloat offer the same rules to writers that fill memory
 * themselves. Numbers go through std::to_chars, which ignores the locale.
 */
#include "pkg/serializer/marshaler/marshaler.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::marshaler {

BufferContext DefaultBufferContext() {
  BufferContext ctx;
  ctx.CompressorInput.reserve(1024);
  ctx.CompressorOutput.reserve(1024);
  ctx.PrecompressionBuf.reserve(1024);
  return ctx;
}

namespace {

// Multiplying kOnes by a byte value repeats that value in all eight bytes; kHighs keeps the top
// bit of each byte, where the tests leave their result.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when one of the 8 bytes is below 0x20, '"' or '\\': x has a byte
// below n exactly when (x - 0x0101..01 * n) & ~x & 0x8080..80 is not zero
// (n <= 0x80), and a zero byte is a byte below 1.
inline bool NeedsEscape8(uint64_t v) {
  // XOR turns each byte equal to the quote into zero, which reduces the search to finding a zero
  // byte.
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t backslash = v ^ (kOnes * '\\');
  const uint64_t below = (v - kOnes * 0x20) & ~v;
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below | is_quote | is_backslash) & kHighs) != 0;
}

inline bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

inline uint64_t Load8(const char* p) {
  uint64_t v;
  // memcpy allows a load from any address, where a pointer cast would need alignment.
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

size_t JsonStream::PlainPrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  if (n >= 8) {
    // Whole blocks, then the last eight bytes (overlapping the block
    // before); the byte loop below only finds where the escape is.
    for (; i + 8 <= n; i += 8) {
      if (NeedsEscape8(Load8(p + i))) break;
    }
    if (i + 8 > n) {
      // With n = 20 the loop clears bytes 0 to 15 and this load covers 12 to 19. If it finds an
      // escape, the byte loop restarts at 12.
      if (i == n || !NeedsEscape8(Load8(p + n - 8))) return n;
      i = n - 8;
    }
  }
  for (; i < n; ++i) {
    if (NeedsEscape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// The caller provides s.size() + 2 bytes at out. After nullptr some of them may already be written
// and must be treated as garbage.
char* JsonStream::WritePlainString(char* out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  *out++ = '"';
  if (n >= 8) {
    // Checked and copied eight bytes at a time; the last eight overlap.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t v = Load8(p + i);
      if (NeedsEscape8(v)) return nullptr;
      std::memcpy(out + i, &v, 8);
    }
    if (i < n) {
      const uint64_t v = Load8(p + n - 8);
      if (NeedsEscape8(v)) return nullptr;
      std::memcpy(out + n - 8, &v, 8);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (NeedsEscape(static_cast<unsigned char>(p[i]))) return nullptr;
      out[i] = p[i];
    }
  }
  out += n;
  *out++ = '"';
  return out;
}

JsonStream& JsonStream::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = PlainPrefix(s);
  if (start == s.size()) {
    // The common case: one copy between the quotes.
    const size_t at = buf_.size();
    const size_t end = at + s.size() + 2;
    // Grows the buffer without zero-filling the new bytes first; the text already in front of at
    // is kept.
    buf_.resize_and_overwrite(end, [&](char* out, size_t) {
      out[at] = '"';
      std::memcpy(out + at + 1, s.data(), s.size());
      out[end - 1] = '"';
      return end;
    });
    return *this;
  }
  buf_.reserve(buf_.size() + s.size() + 8);
  buf_.push_back('"');
  buf_.append(s.data(), start);
  size_t i = start;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) continue;
    // Flushes the run of unescaped bytes before c; start then moves past c, so the escape replaces
    // it.
    buf_.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        buf_.append("\\\"");
        break;
      case '\\':
        buf_.append("\\\\");
        break;
      case '\n':
        buf_.append("\\n");
        break;
      case '\r':
        buf_.append("\\r");
        break;
      case '\t':
        buf_.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        buf_.append(esc, 6);
      }
    }
  }
  buf_.append(s.data() + start, s.size() - start);
  buf_.push_back('"');
  return *this;
}

JsonStream& JsonStream::Int(int64_t v) {
  // The longest 64-bit texts take 20 characters, sign included, so to_chars can't run out of room.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf_.append(tmp, r.ptr);
  return *this;
}

JsonStream& JsonStream::Uint(uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf_.append(tmp, r.ptr);
  return *this;
}

char* JsonStream::FormatFloat(char* out, double v) {
  const double a = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 and would otherwise be written as "0e+00".
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  return std::to_chars(out, out + kMaxFloatText, v, format).ptr;
}

JsonStream& JsonStream::Float(double v) {
  if (!std::isfinite(v)) {
    SetError(util::Errorf("unsupported value: %f", v));
    return *this;
  }
  char tmp[kMaxFloatText];
  buf_.append(tmp, FormatFloat(tmp, v));
  return *this;
}

}  // namespace kelvane::marshaler
