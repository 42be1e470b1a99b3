// Unicode normalization and case folding of UTF-8 text, for the few
// commands and pages that need them, on utf8proc's tables. Malformed input
// is read as U+FFFD, one for each maximal ill-formed piece.
//
//   std::u32string cps = unicode::NormalizeNFKD("e\u0301");   // U+0065 U+0301
//   if (unicode::CombiningClass(cps[1]) != 0) { ... }          // a mark
//   unicode::FoldCase("Straße") == unicode::FoldCase("STRASSE")
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::unicode {

// The code points of `utf8` in compatibility decomposition (NFKD);
// malformed sequences become U+FFFD.
std::u32string NormalizeNFKD(std::string_view utf8);

// The canonical combining class of `c` (0 for starters).
uint8_t CombiningClass(char32_t c);

// `utf8` case-folded (Unicode's default full folding), as UTF-8.
std::string FoldCase(std::string_view utf8);

}  // namespace kelvane::unicode
