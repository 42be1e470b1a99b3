/*
 * Turns bytes into base64 text and back, 24 bits at a time: three bytes on one side, four 6-bit
 * symbols on the other. The four accessors hand out shared constant encodings that differ in
 * alphabet and padding character. Encoding indexes the alphabet directly and fills a string sized
 * beforehand by EncodedLen, while decoding goes through a reverse table picked by TableFor and
 * stops at the first error with its input offset.
 */
#include "pkg/util/base64.h"

#include <array>

#include "pkg/util/strfmt.h"

namespace kelvane::util {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error CorruptInput(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

// Reverse table: symbol -> value, 0xff for bytes outside the alphabet.
std::array<uint8_t, 256> ReverseTable(const char* alphabet) {
  std::array<uint8_t, 256> t;
  // Real values end at 63, so 0xff cannot be mistaken for a symbol.
  t.fill(0xff);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

// Recognises the alphabet by its address, not its contents, which works because the accessors
// below pass these same arrays. Each table is built once, on the first call.
const std::array<uint8_t, 256>& TableFor(const char* alphabet) {
  static const std::array<uint8_t, 256> std_table = ReverseTable(kStdAlphabet);
  static const std::array<uint8_t, 256> url_table = ReverseTable(kURLAlphabet);
  return alphabet == kURLAlphabet ? url_table : std_table;
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

const Base64Encoding& Base64StdEncoding() {
  static constexpr Base64Encoding kEncoding(kStdAlphabet, '=');
  return kEncoding;
}
const Base64Encoding& Base64URLEncoding() {
  static constexpr Base64Encoding kEncoding(kURLAlphabet, '=');
  return kEncoding;
}
const Base64Encoding& Base64RawStdEncoding() {
  static constexpr Base64Encoding kEncoding(kStdAlphabet, 0);
  return kEncoding;
}
const Base64Encoding& Base64RawURLEncoding() {
  static constexpr Base64Encoding kEncoding(kURLAlphabet, 0);
  return kEncoding;
}

size_t Base64Encoding::EncodedLen(size_t n) const {
  if (pad_) return (n + 2) / 3 * 4;
  // Rounds the leftover bits up to whole symbols: one byte gives (8 + 5) / 6 = 2, two give (16 +
  // 5) / 6 = 3.
  return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
}

size_t Base64Encoding::DecodedLen(size_t n) const {
  if (pad_) return n / 4 * 3;
  // Rounds down to whole bytes: 2 leftover symbols give 12 / 8 = 1, 3 give 18 / 8 = 2, and a
  // single one gives 0.
  return n / 4 * 3 + n % 4 * 6 / 8;
}

std::string Base64Encoding::Encode(std::string_view src) const {
  // The writes through `o` below are unchecked, so EncodedLen must match exactly what they
  // produce.
  std::string out(EncodedLen(src.size()), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and so "Zm9v".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = alphabet_[v >> 18 & 0x3f];
    *o++ = alphabet_[v >> 12 & 0x3f];
    *o++ = alphabet_[v >> 6 & 0x3f];
    *o++ = alphabet_[v & 0x3f];
  }
  const size_t rest = src.size() - i;
  if (rest == 0) return out;
  // The missing low bytes count as zero: "f" becomes 0x660000, whose first two symbols are 25 and
  // 32, "Zg".
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  *o++ = alphabet_[v >> 18 & 0x3f];
  *o++ = alphabet_[v >> 12 & 0x3f];
  if (rest == 2) {
    *o++ = alphabet_[v >> 6 & 0x3f];
    if (pad_) *o++ = pad_;
  } else if (pad_) {
    *o++ = pad_;
    *o++ = pad_;
  }
  return out;
}

std::expected<std::string, Error> Base64Encoding::Decode(std::string_view src) const {
  const auto& table = TableFor(alphabet_);
  std::string out;
  out.reserve(DecodedLen(src.size()));

  uint32_t quantum = 0;
  int count = 0;           // symbols in the current quantum
  size_t quantum_start = 0;  // offset of its first symbol
  size_t i = 0;
  const size_t n = src.size();

  // Shifts a short quantum up to where a full one would sit, so the byte positions are the same.
  // "Zg" holds 12 bits, moves up by 12 to 0x660000 and yields 0x66; the bits below the last whole
  // byte are dropped.
  auto flush_partial = [&](int symbols) {
    // 2 symbols carry one byte, 3 symbols two bytes.
    quantum <<= 6 * (4 - symbols);
    out += static_cast<char>(quantum >> 16 & 0xff);
    if (symbols == 3) out += static_cast<char>(quantum >> 8 & 0xff);
  };
  auto skip_newlines = [&](size_t j) {
    while (j < n && IsNewline(src[j])) ++j;
    return j;
  };

  while (i < n) {
    const char c = src[i];
    if (IsNewline(c)) {
      ++i;
      continue;
    }
    // Without padding this branch is skipped, and '=' is refused by the table lookup like other
    // foreign bytes.
    if (pad_ && c == pad_) {
      // Padding may only close a quantum holding 2 or 3 symbols: "xx==" or "xxx=".
      if (count < 2) return std::unexpected(CorruptInput(i));
      size_t j = skip_newlines(i + 1);
      if (count == 2) {
        // The second '=' may come after line breaks. If the input ends first, the offset is its
        // length: "Zg=" reports 3.
        if (j >= n || src[j] != pad_) return std::unexpected(CorruptInput(j >= n ? n : j));
        j = skip_newlines(j + 1);
      }
      // Nothing but line breaks may follow the padding.
      if (j < n) return std::unexpected(CorruptInput(j));
      flush_partial(count);
      return out;
    }
    const uint8_t v = table[static_cast<uint8_t>(c)];
    if (v == 0xff) return std::unexpected(CorruptInput(i));
    // Kept for the error after the loop: "Zm9vZg" in a padded form reports 4, where the unfinished
    // quantum begins.
    if (count == 0) quantum_start = i;
    quantum = quantum << 6 | v;
    if (++count == 4) {
      out += static_cast<char>(quantum >> 16 & 0xff);
      out += static_cast<char>(quantum >> 8 & 0xff);
      out += static_cast<char>(quantum & 0xff);
      quantum = 0;
      count = 0;
    }
    ++i;
  }
  if (count == 0) return out;
  // An unfinished quantum: refused when padding was due, or when a single
  // symbol is left (it cannot carry a whole byte).
  if (pad_ || count == 1) return std::unexpected(CorruptInput(quantum_start));
  flush_partial(count);
  return out;
}

}  // namespace kelvane::util
