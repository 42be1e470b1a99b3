// Unicode normalization and case folding of UTF-8 text, for the few
// commands and pages that need them. ICU does the work; its library is
// loaded at the first call rather than with the program, so that a process
// that never calls these does not map it (nearly half a megabyte of its
// symbol tables and relocated data). Where ICU cannot be loaded, each
// function falls back to its input as it is.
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

// Whether ICU could be loaded (false: the functions return their input).
bool Available();

}  // namespace kelvane::unicode
