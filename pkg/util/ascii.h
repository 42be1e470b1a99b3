// ASCII character tests and case folding that ignore the locale, for
// parsers of wire formats and settings.
//
//   if (util::IsDigit(c)) n = n * 10 + (c - '0');
//   if (util::AsciiLower(name) == "true") ...
//   if (auto on = util::ParseBoolText(value)) enabled = *on;
//   static constexpr std::string_view kOn[] = {"yes", "on"}, kOff[] = {"no", "off"};
//   auto on = util::ParseBoolWords(value, {kOn, kOff, util::BoolWords::kAnyCase});
//   bool tls = util::ParseBoolWords(value, util::kTrueFalse).value_or(false);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::util {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The C locale's spaces: ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Equal but for ASCII case, without a copy: AsciiEqualFold("Content-Length", "content-length").
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The words a reader of boolean texts takes for true and for false: as
// they are written, or in any ASCII case.
struct BoolWords {
  enum Case : bool { kExact, kAnyCase };
  std::span<const std::string_view> yes;
  std::span<const std::string_view> no;
  Case match = kExact;
};

// The boolean `s` is one of the words for; nothing for any other text.
constexpr std::optional<bool> ParseBoolWords(std::string_view s, const BoolWords& words) {
  const auto in = [&](std::span<const std::string_view> list) {
    for (std::string_view w : list) {
      if (words.match == BoolWords::kAnyCase ? AsciiEqualFold(s, w) : s == w) return true;
    }
    return false;
  };
  if (in(words.yes)) return true;
  if (in(words.no)) return false;
  return std::nullopt;
}

// "true" and "false" as written, nothing else: the flag parser's values,
// annotations, labels and the string form of a typed boolean setting.
inline constexpr std::string_view kTrueWord[] = {"true"};
inline constexpr std::string_view kFalseWord[] = {"false"};
inline constexpr BoolWords kTrueFalse{kTrueWord, kFalseWord};

// "true", "yes" or "1" in any case for true; no word for false: the
// affirmative texts of the older INI configurations.
inline constexpr std::string_view kAffirmativeWords[] = {"true", "yes", "1"};
inline constexpr BoolWords kAffirmative{kAffirmativeWords, {}, BoolWords::kAnyCase};

// The boolean texts of settings, flags and switches: 1, t, T, TRUE, true,
// True; 0, f, F, FALSE, false, False. Nothing for any other text.
constexpr std::optional<bool> ParseBoolText(std::string_view s) {
  constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  return ParseBoolWords(s, {kTrue, kFalse});
}

}  // namespace kelvane::util
