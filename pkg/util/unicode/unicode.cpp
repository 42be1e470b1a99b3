#include "pkg/util/unicode/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace kelvane::unicode {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Bytes a well-formed sequence with lead byte `b` takes (0: never a lead),
// and the range its second byte must fall in (the rest take 80..BF): this
// keeps out overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
  size_t len;
  unsigned char lo, hi;
};

Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes of `s` from `i` form a well-formed sequence (the whole of
// it), or, when they do not, the bytes of the longest start of one there
// (at least 1): each such maximal piece stands for one U+FFFD.
size_t Sequence(std::string_view s, size_t i, bool& ok) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[i]));
  size_t n = 1;
  for (; n < lead.len && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    const bool fits = n == 1 ? (b >= lead.lo && b <= lead.hi) : (b & 0xC0) == 0x80;
    if (!fits) break;
  }
  ok = lead.len != 0 && n == lead.len;
  return n;
}

// `utf8` where it is well-formed; otherwise a copy in `scratch` with each
// maximal ill-formed piece replaced by U+FFFD.
std::string_view WellFormed(std::string_view utf8, std::string& scratch) {
  bool copying = false;
  for (size_t i = 0; i < utf8.size();) {
    bool ok = false;
    const size_t n = Sequence(utf8, i, ok);
    if (!ok && !copying) {
      scratch.assign(utf8.substr(0, i));
      copying = true;
    }
    if (copying) scratch.append(ok ? utf8.substr(i, n) : std::string_view(kReplacement));
    i += n;
  }
  return copying ? std::string_view(scratch) : utf8;
}

const utf8proc_uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const utf8proc_uint8_t*>(s.data()); }

}  // namespace

std::u32string NormalizeNFKD(std::string_view utf8) {
  std::string scratch;
  const std::string_view text = WellFormed(utf8, scratch);
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  const auto len = static_cast<utf8proc_ssize_t>(text.size());
  // A first pass counts the code points, the second writes them.
  const utf8proc_ssize_t n = utf8proc_decompose(Bytes(text), len, nullptr, 0, options);
  if (n <= 0) return {};
  std::u32string out(static_cast<size_t>(n), U'\0');
  utf8proc_decompose(Bytes(text), len, reinterpret_cast<utf8proc_int32_t*>(out.data()), n, options);
  return out;
}

uint8_t CombiningClass(char32_t c) {
  return static_cast<uint8_t>(utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class);
}

std::string FoldCase(std::string_view utf8) {
  std::string scratch;
  const std::string_view text = WellFormed(utf8, scratch);
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(Bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
  // Only a failed allocation fails on well-formed text.
  if (n < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
}

}  // namespace kelvane::unicode
