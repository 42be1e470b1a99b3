#include "pkg/util/unicode/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "pkg/util/utf8.h"

namespace kelvane::unicode {
namespace {

const utf8proc_uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const utf8proc_uint8_t*>(s.data()); }

}  // namespace

std::u32string NormalizeNFKD(std::string_view utf8) {
  std::string scratch;
  const std::string_view text = util::ToValidUTF8(utf8, scratch, util::InvalidUTF8::MaximalSubpart);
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
  const std::string_view text = util::ToValidUTF8(utf8, scratch, util::InvalidUTF8::MaximalSubpart);
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(Bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
  // Only a failed allocation fails on well-formed text.
  if (n < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
}

}  // namespace kelvane::unicode
