// Blank-separated texts of command lines.
#pragma once

#include <string>
#include <vector>

namespace kelvane::taskwatch::checks {

// Split at every single blank (consecutive blanks give empty pieces).
inline std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(' ', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

inline std::string JoinBlanks(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

}  // namespace kelvane::taskwatch::checks
