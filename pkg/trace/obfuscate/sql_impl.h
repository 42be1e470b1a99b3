// Internal steps of the SQL obfuscation: one pass over a tokenizer, and the
// small text helpers other parts of the obfuscator share.
//
//   SQLTokenizer tok(sql, false);
//   auto q = AttemptObfuscationWithOptions(tok, SQLOptions{.ReplaceDigits = true});
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/obfuscate/sql_tokenizer.h"

namespace kelvane::obfuscate {

// One pass over the tokenizer's text with the given options.
[[nodiscard]] std::expected<ObfuscatedQuery, util::Error> AttemptObfuscationWithOptions(SQLTokenizer& tok,
                                                                                        const SQLOptions& opts);
// One pass with the replace-digits choice of the feature switches.
[[nodiscard]] std::expected<ObfuscatedQuery, util::Error> AttemptObfuscation(SQLTokenizer& tok);

// A character of Unicode category L.
bool IsLetterRune(uint32_t c);

// Whether the switches ask for digits in names to be replaced.
bool ReplaceDigitsBySwitch();

// Every maximal run of ASCII digits becomes one "?" ("a1b22c" gives "a?b?c").
std::string ReplaceDigits(std::string_view s);
// Runs of spaces (U+0020 only) become one space; spaces at both ends go.
std::string CompactWhitespaces(std::string_view s);

}  // namespace kelvane::obfuscate
