#include "pkg/util/expansion/expansion.h"

#include <memory>

namespace kelvane::expansion {

std::string SyntaxWrap(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 3);
  out += "$(";
  out += name;
  out += ')';
  return out;
}

std::string Expand(std::string_view input, const MappingFunc& mapping) {
  std::string out;
  out.reserve(input.size());
  size_t i = 0;
  while (i < input.size()) {
    const char c = input[i];
    if (c != '$' || i + 1 == input.size()) {
      // Ordinary bytes, and a "$" that ends the input, are copied.
      out += c;
      ++i;
      continue;
    }
    const char next = input[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (next == '(') {
      const size_t close = input.find(')', i + 2);
      if (close == std::string_view::npos) {
        // No ")" anywhere after: "$(" is copied and scanning goes on after it.
        out += "$(";
        i += 2;
        continue;
      }
      out += mapping(input.substr(i + 2, close - (i + 2)));
      i = close + 1;
      continue;
    }
    // "$" and the byte after it are copied unchanged.
    out += '$';
    out += next;
    i += 2;
  }
  return out;
}

}  // namespace kelvane::expansion
