// ASCII character tests and case folding that ignore the locale, for
// parsers of wire formats and settings.
//
//   if (util::IsDigit(c)) n = n * 10 + (c - '0');
//   if (util::AsciiLower(name) == "true") ...
//   if (auto on = util::ParseBoolText(value)) enabled = *on;
#pragma once

#include <optional>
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

// The boolean texts of settings, flags and switches: 1, t, T, TRUE, true,
// True; 0, f, F, FALSE, false, False. Nothing for any other text.
constexpr std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace kelvane::util
