/*
 * Escapes in a single pass over the input, so an ampersand it writes is not escaped again, while
 * text that arrives already escaped is escaped a second time.
 */
#include "pkg/util/html.h"

namespace kelvane::util {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kelvane::util
